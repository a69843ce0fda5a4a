// libFuzzer target: the control protocol's JSON (requests as the client
// reads them, responses as a companion program reads them) and the frame
// length prefix. No input may crash or throw; whatever parses must survive
// a serialize/parse round trip unchanged.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/control_frame.hpp"
#include "control/control_request.hpp"
#include "control/control_response.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = control::parse_request(text)) {
    auto again = control::parse_request(control::serialize_request(*request));
    if (!again || !(*again == *request)) std::abort();
  }
  if (auto response = control::parse_response(text)) {
    auto again = control::parse_response(control::serialize_response(*response));
    if (!again || !(*again == *response)) std::abort();
  }
  if (size >= 4) {
    const std::array<std::uint8_t, 4> header = {data[0], data[1], data[2], data[3]};
    const std::uint32_t n = control::frame_length(header);
    if (n != (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
              std::uint32_t{data[3]} << 24))
      std::abort();
  }
  base::Bytes framed;
  if (!control::append_frame(framed, text) || framed.size() != size + 4) std::abort();
  return 0;
}
