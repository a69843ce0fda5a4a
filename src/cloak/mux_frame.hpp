// Multiplexer frames: a 9-byte big-endian header (stream id, flags, payload
// length) and the payload, one frame per cloak record. Pure codec, no I/O.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/mux_error.hpp"

namespace vorn::cloak {

namespace MuxFlags {
inline constexpr std::uint8_t DATA = 0x01;
inline constexpr std::uint8_t OPEN = 0x02;
inline constexpr std::uint8_t FIN = 0x04;
inline constexpr std::uint8_t RST = 0x08;
// Per-stream credit (docs/mux-flow-control.md); sent only once both ends offered it.
inline constexpr std::uint8_t WINDOW = 0x10;
}  // namespace MuxFlags

inline constexpr std::size_t kMuxHeaderSize = 9;
// Payloads must stay below 65536 bytes.
inline constexpr std::size_t kMaxMuxPayload = 65535;
// The largest payload whose frame, with its 4-byte cloak header, fills one
// TLS record exactly (16384 content bytes). A relay that reads this much at
// a time seals one record per frame instead of a full one and a 13-byte one.
inline constexpr std::size_t kSingleRecordPayload = 16384 - 4 - kMuxHeaderSize;

// A decoded frame; the payload points into the record it came from.
struct MuxFrame {
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;
  base::ByteSpan payload;
};

// Replaces `out` with the header of a frame carrying `payload_size` bytes.
void encode_mux_header(base::Bytes& out, std::uint32_t stream_id, std::uint8_t flags, std::size_t payload_size);

// The frame inside one received cloak record: ShortFrame below 9 bytes,
// LengthMismatch when the record is not exactly header plus length.
base::Result<MuxFrame, MuxError> decode_mux_frame(base::ByteSpan record);

}  // namespace vorn::cloak
