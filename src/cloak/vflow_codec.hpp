// The VFLOW codec: pure functions between the messages of vflow_types.hpp and
// their big-endian wire form. Decoders never read past their input and map
// every malformed input to one VflowError; nothing here does I/O.
#pragma once

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/vflow_error.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::cloak {

// Appends the type byte and body; nothing is appended on failure.
base::Status<VflowError> encode_address(base::Bytes& buffer, const base::Destination& address);
// Reads one type byte and body; on failure the reader has not moved.
base::Result<base::Destination, VflowError> decode_address(base::ByteReader& reader);

base::Result<base::Bytes, VflowError> encode_request(const VflowRequest& request);
// The serving side's reader of the stream-opening payload.
base::Result<VflowRequest, VflowError> decode_request(base::ByteSpan bytes);

base::Result<base::Bytes, VflowError> encode_control(const ControlFrame& frame);
base::Result<ControlFrame, VflowError> decode_control(base::ByteSpan bytes);
// The frame as its member name and fields, e.g. `HeartbeatPong { token: [1, 2, 3, 4] }`.
std::string describe_control(const ControlFrame& frame);

base::Result<base::Bytes, VflowError> encode_datagram(const DatagramFrame& frame);
// Appends one encoded datagram frame to `out`; on failure `out` keeps its
// size. The payload is copied once, straight into place.
base::Status<VflowError> encode_datagram_into(base::Bytes& out, std::uint32_t assoc_id, const base::Destination& target,
                                              std::uint16_t port, base::ByteSpan payload);
// Appends everything of the frame but the payload (assoc_id, address, port,
// length), for callers that place the payload themselves.
base::Status<VflowError> encode_datagram_header_into(base::Bytes& out, std::uint32_t assoc_id,
                                                     const base::Destination& target, std::uint16_t port,
                                                     std::size_t payload_size);
base::Result<DatagramFrame, VflowError> decode_datagram(base::ByteSpan bytes);
base::Result<DatagramView, VflowError> decode_datagram_view(base::ByteSpan bytes);

}  // namespace vorn::cloak
