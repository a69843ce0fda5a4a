/*
 * Writes and parses the fixed header in front of a mux payload; the decoder returns a view into
 * the record, which must outlive the frame.
 */
#include "cloak/mux_frame.hpp"

namespace vorn::cloak {

void encode_mux_header(base::Bytes& out, std::uint32_t stream_id, std::uint8_t flags, std::size_t payload_size) {
  out.clear();
  base::ByteWriter w(out);
  w.put_u32be(stream_id);
  w.put_u8(flags);
  w.put_u32be(static_cast<std::uint32_t>(payload_size));
}

base::Result<MuxFrame, MuxError> decode_mux_frame(base::ByteSpan record) {
  base::ByteReader r(record);
  MuxFrame frame;
  std::uint32_t length = 0;
  if (!r.get_u32be(frame.stream_id) || !r.get_u8(frame.flags) || !r.get_u32be(length))
    return base::fail(MuxError::short_frame());
  // Trailing bytes fail like missing ones: a 14-byte record must announce exactly 5.
  if (r.remaining() != length || !r.get_bytes(length, frame.payload)) return base::fail(MuxError::length_mismatch());
  return frame;
}

}  // namespace vorn::cloak
