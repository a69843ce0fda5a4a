// libFuzzer target: multiplexer frame decoding of one received cloak record.
// No input may crash it; a decoded frame re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cloak/mux_frame.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = cloak::decode_mux_frame(base::ByteSpan(data, size));
  if (!frame) return 0;
  if (frame->payload.size() &&
      (frame->payload.data() < data || frame->payload.data() + frame->payload.size() > data + size))
    std::abort();
  base::Bytes again;
  cloak::encode_mux_header(again, frame->stream_id, frame->flags, frame->payload.size());
  again.insert(again.end(), frame->payload.begin(), frame->payload.end());
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
