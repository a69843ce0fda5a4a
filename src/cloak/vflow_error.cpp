/*
 * Turns a VflowError into the one-line text shown for it. The kind picks a fixed phrase, and kinds
 * that carry a value append it, in decimal for versions and sizes and as hex for bytes read off
 * the wire.
 */
#include "cloak/vflow_error.hpp"

#include <cstdio>

namespace vorn::cloak {
namespace {

std::string hex2(std::uint64_t v) {
  char buf[4];
  // The mask keeps one byte, so 7 gives "07" and 0x1A gives "1a": two digits and the terminator
  // fit in buf.
  std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(v & 0xFF));
  return buf;
}

}  // namespace

std::string VflowError::message() const {
  switch (kind) {
    case Kind::Empty: return "empty VFLOW payload";
    case Kind::Truncated: return "truncated VFLOW payload";
    case Kind::UnsupportedVersion: return "unsupported VFLOW version " + std::to_string(value);
    case Kind::UnknownCommand: return "unknown VFLOW command 0x" + hex2(value);
    case Kind::UnknownAddressType: return "unknown VFLOW address type 0x" + hex2(value);
    case Kind::UnknownControlOp: return "unknown VFLOW control op 0x" + hex2(value);
    case Kind::InvalidDomainLength: return "invalid VFLOW domain length";
    case Kind::InvalidDomain: return "invalid VFLOW domain";
    case Kind::ReservedFlags: return "reserved VFLOW flags set: 0x" + hex2(value);
    case Kind::InitialDataTooLarge: return "VFLOW initial_data too large: " + std::to_string(value);
    case Kind::DatagramPayloadTooLarge: return "VFLOW datagram payload too large: " + std::to_string(value);
    case Kind::ControlFrameTooLarge: return "VFLOW control frame too large: " + std::to_string(value);
    case Kind::TrailingBytes: return "unexpected trailing VFLOW bytes";
  }
  // Reached only when kind holds a number outside the enumerators, such as a cast from 13.
  return "VFLOW error";
}

}  // namespace vorn::cloak
