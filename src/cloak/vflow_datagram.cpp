// Datagram frames: one UDP datagram with its remote address, as carried on a
// UDP-association stream and inside native UDP packets.
#include "cloak/vflow_codec.hpp"

namespace vorn::cloak {
namespace {

VflowError err(VflowError::Kind k, std::uint64_t v = 0) { return {k, v}; }

}  // namespace

base::Status<VflowError> encode_datagram_header_into(base::Bytes& out, std::uint32_t assoc_id,
                                                     const base::Destination& target, std::uint16_t port,
                                                     std::size_t payload_size) {
  if (payload_size > VFLOW_MAX_DATAGRAM_PAYLOAD)
    return base::fail(err(VflowError::Kind::DatagramPayloadTooLarge, payload_size));
  // The assoc_id is written before the address can be refused, so the old size is kept for undoing
  // it. With 10 bytes already in the buffer, a bad domain finds it at 14 and cuts it back to 10,
  // leaving earlier frames intact.
  const std::size_t start = out.size();
  base::ByteWriter w(out);
  w.put_u32be(assoc_id);
  if (auto st = encode_address(out, target); !st) {
    out.resize(start);
    return st;
  }
  w.put_u16be(port);
  w.put_u16be(static_cast<std::uint16_t>(payload_size));
  return base::Unit{};
}

base::Status<VflowError> encode_datagram_into(base::Bytes& out, std::uint32_t assoc_id, const base::Destination& target,
                                              std::uint16_t port, base::ByteSpan payload) {
  if (auto st = encode_datagram_header_into(out, assoc_id, target, port, payload.size()); !st) return st;
  base::ByteWriter(out).put_bytes(payload);
  return base::Unit{};
}

base::Result<base::Bytes, VflowError> encode_datagram(const DatagramFrame& frame) {
  base::Bytes out;
  // Room for the largest frame in one allocation: 4 for the assoc_id, 1 for the address type, 256
  // for a length byte with a 255-byte name, 4 for port and length, then the payload.
  out.reserve(4 + 1 + 256 + 4 + frame.payload.size());
  if (auto st = encode_datagram_into(out, frame.assoc_id, frame.target, frame.port, frame.payload); !st)
    return base::fail(st.error());
  return out;
}

// The payload in the result points into `bytes`, so the input must outlive the view. The target is
// an owned value and has no such tie.
base::Result<DatagramView, VflowError> decode_datagram_view(base::ByteSpan bytes) {
  if (bytes.empty()) return base::fail(err(VflowError::Kind::Empty));
  // The assoc_id and the address type byte must both be present.
  if (bytes.size() < 5) return base::fail(err(VflowError::Kind::Truncated));
  base::ByteReader r(bytes);
  DatagramView out;
  r.get_u32be(out.assoc_id);
  auto target = decode_address(r);
  if (!target) return base::fail(target.error());
  out.target = std::move(*target);
  std::uint16_t length = 0;
  if (!r.get_u16be(out.port) || !r.get_u16be(length)) return base::fail(err(VflowError::Kind::Truncated));
  // The declared length is judged before the payload is looked for, so an oversized value is
  // reported as too large even when the bytes are missing too.
  if (length > VFLOW_MAX_DATAGRAM_PAYLOAD) return base::fail(err(VflowError::Kind::DatagramPayloadTooLarge, length));
  if (!r.get_bytes(length, out.payload)) return base::fail(err(VflowError::Kind::Truncated));
  // The input must hold exactly one frame. An IPv4 target takes 4 + 5 + 2 + 2 = 13 header bytes,
  // so a length of 3 requires 16 bytes in total and a 17th is refused.
  if (!r.empty()) return base::fail(err(VflowError::Kind::TrailingBytes));
  return out;
}

base::Result<DatagramFrame, VflowError> decode_datagram(base::ByteSpan bytes) {
  auto view = decode_datagram_view(bytes);
  if (!view) return base::fail(view.error());
  return std::move(*view).owned();
}

}  // namespace vorn::cloak
