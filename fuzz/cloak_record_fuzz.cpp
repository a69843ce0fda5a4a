// libFuzzer target: the whole-buffer cloak record decoder. No input may
// crash it; a decoded frame is the declared number of bytes right after the
// 4-byte header, and the record is exactly header, frame and padding.
#include <cstdint>
#include <cstdlib>

#include "cloak/cloak_record.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = cloak::decode_cloak_record(base::ByteSpan(data, size));
  if (!frame) return 0;
  const std::size_t declared = std::size_t{data[0]} | std::size_t{data[1]} << 8;
  const std::size_t padding = std::size_t{data[2]} | std::size_t{data[3]} << 8;
  if (frame->size() != declared || 4 + declared + padding != size) std::abort();
  if (declared && frame->data() != data + 4) std::abort();
  return 0;
}
