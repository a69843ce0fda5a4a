// Stream-opening requests: the client's encoder and the serving side's decoder.
#include "cloak/vflow_codec.hpp"

namespace vorn::cloak {
namespace {

constexpr std::uint8_t kVersion = 0x00;

VflowError err(VflowError::Kind k, std::uint64_t v = 0) { return {k, v}; }

}  // namespace

VflowRequest VflowRequest::make(VflowCommand command, base::Destination target, std::uint16_t port,
                                base::Bytes initial_data) {
  VflowRequest r;
  r.command = command;
  r.target = std::move(target);
  r.port = port;
  // Must come before the move below, because a moved-from buffer no longer tells whether there was
  // data.
  r.flags = initial_data.empty() ? 0 : kVflowFlagInitialData;
  r.initial_data = std::move(initial_data);
  return r;
}

base::Result<base::Bytes, VflowError> encode_request(const VflowRequest& request) {
  // Flags 0x05 fail here, since 0x05 & 0xFC leaves 0x04; this and the size check run before a byte
  // is written.
  if (request.flags & kVflowFlagsReservedMask) return base::fail(err(VflowError::Kind::ReservedFlags, request.flags));
  if (request.initial_data.size() > VFLOW_MAX_INITIAL_DATA)
    return base::fail(err(VflowError::Kind::InitialDataTooLarge, request.initial_data.size()));
  bool with_data = (request.flags & kVflowFlagInitialData) != 0;
  base::Bytes out;
  // Room for version and command (2), the address (257, enough for a type byte and a 255-byte
  // name), port and flags (3), and the data. With 100 bytes of data that is 362.
  out.reserve(2 + 1 + 256 + 3 + (with_data ? request.initial_data.size() : 0));
  base::ByteWriter w(out);
  w.put_u8(kVersion);
  w.put_u8(static_cast<std::uint8_t>(request.command));
  // The address goes into the same buffer the writer appends to, so these calls must stay in wire
  // order: version, command, address, port, flags, data.
  if (auto st = encode_address(out, request.target); !st) return base::fail(st.error());
  w.put_u16be(request.port);
  w.put_u8(request.flags);
  if (with_data) w.put_bytes(request.initial_data);
  return out;
}

base::Result<VflowRequest, VflowError> decode_request(base::ByteSpan bytes) {
  if (bytes.empty()) return base::fail(err(VflowError::Kind::Empty));
  base::ByteReader r(bytes);
  std::uint8_t version = 0, command = 0;
  // The result needs no check, as the empty test above guarantees one byte.
  r.get_u8(version);
  if (version != kVersion) return base::fail(err(VflowError::Kind::UnsupportedVersion, version));
  if (!r.get_u8(command)) return base::fail(err(VflowError::Kind::Truncated));
  // Checked before the cast, so a decoded request holds only a named command.
  if (command != static_cast<std::uint8_t>(VflowCommand::Connect) &&
      command != static_cast<std::uint8_t>(VflowCommand::UdpAssociate))
    return base::fail(err(VflowError::Kind::UnknownCommand, command));
  VflowRequest out;
  out.command = static_cast<VflowCommand>(command);
  auto target = decode_address(r);
  if (!target) return base::fail(target.error());
  out.target = std::move(*target);
  if (!r.get_u16be(out.port) || !r.get_u8(out.flags)) return base::fail(err(VflowError::Kind::Truncated));
  if (out.flags & kVflowFlagsReservedMask) return base::fail(err(VflowError::Kind::ReservedFlags, out.flags));
  // Without the flag the message must end at the flags byte. With it, zero bytes may follow, which
  // decodes as empty initial data.
  if ((out.flags & kVflowFlagInitialData) == 0) {
    if (!r.empty()) return base::fail(err(VflowError::Kind::TrailingBytes));
    return out;
  }
  // No length field precedes the data: all that remains belongs to it, so the caller must pass
  // exactly one message. The limit is tested before the copy.
  if (r.remaining() > VFLOW_MAX_INITIAL_DATA)
    return base::fail(err(VflowError::Kind::InitialDataTooLarge, r.remaining()));
  auto rest = r.rest();
  out.initial_data.assign(rest.begin(), rest.end());
  return out;
}

}  // namespace vorn::cloak
