// VflowError: every way a VFLOW message can fail to encode or decode, with
// the display text each one shows. Kinds keep their wire-documented order.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::cloak {

struct VflowError {
  enum class Kind : std::uint8_t {
    Empty = 0,
    Truncated = 1,
    UnsupportedVersion = 2,
    UnknownCommand = 3,
    UnknownAddressType = 4,
    UnknownControlOp = 5,
    InvalidDomainLength = 6,
    InvalidDomain = 7,
    ReservedFlags = 8,
    InitialDataTooLarge = 9,
    DatagramPayloadTooLarge = 10,
    ControlFrameTooLarge = 11,
    TrailingBytes = 12,
  };

  Kind kind;
  // The offending byte or size, for the kinds that carry one; 0 otherwise.
  std::uint64_t value = 0;

  std::string message() const;
  friend bool operator==(const VflowError&, const VflowError&) = default;
};

}  // namespace vorn::cloak
