// libFuzzer target: the server's reader of a client's first handshake
// record. No input may crash it or the check for the tunnel client's own
// hello; the views it returns lie inside the input and the suites it
// reports are TLS 1.3 ones.
#include <cstdint>
#include <cstdlib>

#include "server/client_hello_reader.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hello = server::read_client_hello(base::ByteSpan(data, size));
  if (!hello) return 0;
  if (hello->message.data() != data || hello->message.size() > size) std::abort();
  const auto& sid = hello->session_id;
  if (sid.size() && (sid.data() < data || sid.data() + sid.size() > data + size)) std::abort();
  if (sid.size() > 32) std::abort();
  for (auto suite : hello->suites)
    if (!cloak::cipher_suite_from_wire(static_cast<std::uint16_t>(suite))) std::abort();
  const auto& name = hello->server_name;
  if (name.size() && (name.data() < data || name.data() + name.size() > data + size)) std::abort();
  (void)server::is_tunnel_client_hello(*hello);
  return 0;
}
