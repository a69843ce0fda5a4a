// libFuzzer target: the HTTP proxy's parser of the first request head and
// of authorities. The input is split at its first blank line into the head
// and the bytes that followed it. No input may crash it; a CONNECT must
// pass the following bytes on unchanged, a plain request must carry its
// rewritten head and then the start of them (its body, never more).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/inbound/http_request.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)client::parse_authority(input, 80);

  std::string head;
  std::string_view leftover;
  if (auto end = input.find("\r\n\r\n"); end != std::string_view::npos) {
    head.assign(input.substr(0, end + 4));
    leftover = input.substr(end + 4);
  } else {
    head.assign(input);
    head += "\r\n\r\n";
    // An input ending in a line break would leave bytes behind the blank line.
    if (head.find("\r\n\r\n") + 4 != head.size()) return 0;
  }
  auto request = client::parse_http_request(head, leftover);
  if (!request) return 0;
  const std::string_view pending(reinterpret_cast<const char*>(request->pending.data()), request->pending.size());
  if (request->connect) {
    if (pending != leftover) std::abort();
    return 0;
  }
  const std::size_t head_end = pending.find("\r\n\r\n");
  if (head_end == std::string_view::npos) std::abort();
  const std::string_view body = pending.substr(head_end + 4);
  if (!leftover.starts_with(body)) std::abort();
  return 0;
}
