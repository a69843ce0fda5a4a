/*
 * Prefixes a JSON body with its length and reads that length back from a header, least significant
 * byte first: 258 travels as 02 01 00 00.
 */
#include "control/control_frame.hpp"

#include <limits>

namespace vorn::control {

bool append_frame(base::Bytes& out, std::string_view json) {
  if (json.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  base::ByteWriter w(out);
  w.put_u32le(static_cast<std::uint32_t>(json.size()));
  w.put_bytes(json);
  return true;
}

std::uint32_t frame_length(const std::array<std::uint8_t, 4>& header) {
  std::uint32_t n = 0;
  base::ByteReader(header).get_u32le(n);
  return n;
}

}  // namespace vorn::control
