// libFuzzer target: the client's parser of the server's first handshake
// record (ServerHello or the tunnel server's HelloRetryRequest). No input
// may crash it, and every view it returns must lie inside the input.
#include <cstdint>
#include <cstdlib>

#include "cloak/server_hello.hpp"

using namespace vorn;

namespace {

bool inside(base::ByteSpan view, const std::uint8_t* data, std::size_t size) {
  return view.empty() || (view.data() >= data && view.data() + view.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sh = cloak::parse_server_hello(base::ByteSpan(data, size));
  if (!sh) return 0;
  if (sh->message.data() != data || sh->message.size() > size || sh->message.size() < 4 + 34) std::abort();
  if (!inside(sh->session_id, data, size)) std::abort();
  if (sh->session_id.size() && sh->message.data() + sh->session_id_offset != sh->session_id.data()) std::abort();
  if (sh->cookie && (!sh->hello_retry || !inside(*sh->cookie, data, size))) std::abort();
  return 0;
}
