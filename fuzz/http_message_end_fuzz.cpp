// libFuzzer target: where a plain proxy request's body ends (its framing
// from the head, then the Content-Length or chunked body followed byte by
// byte). The first byte picks where the body is cut in two; the rest is the
// head up to its blank line and the bytes after it. Whatever the bytes, the
// end found must not depend on how the body arrives in pieces, and nothing
// past the first piece's end may be taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "client/inbound/http_message_end.hpp"

using vorn::client::HttpMessageEnd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t head_end = input.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  auto framing = HttpMessageEnd::of_request(input.substr(0, head_end + 4));
  if (!framing) return 0;

  const std::span<const std::uint8_t> body(data + 1 + head_end + 4, input.size() - head_end - 4);
  HttpMessageEnd whole = *framing;
  const std::size_t taken = whole.consume(body);
  if (taken > body.size()) std::abort();
  if (taken < body.size() && !whole.done()) std::abort();

  const std::size_t cut = body.size() * data[0] / 255;
  HttpMessageEnd pieces = *framing;
  const std::size_t first = pieces.consume(body.first(cut));
  if (first > cut || (first < cut && !pieces.done())) std::abort();
  const std::size_t second = pieces.consume(body.subspan(cut));
  if (first < cut && second != 0) std::abort();
  if (first + second != taken || pieces.done() != whole.done()) std::abort();
  return 0;
}
