// The VFLOW messages in memory: stream-opening requests, control frames and
// datagram frames, with their wire limits. A target is a base::Destination;
// encoding and decoding (its address type bytes included) live in
// vflow_codec.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/destination.hpp"

namespace vorn::cloak {

inline constexpr std::size_t VFLOW_MAX_INITIAL_DATA = 0xF000;
inline constexpr std::size_t VFLOW_MAX_CONTROL_FRAME = 4096;
inline constexpr std::size_t VFLOW_MAX_DATAGRAM_PAYLOAD = 65507;

// Request flag bits; bits 2..7 are reserved and must be zero.
inline constexpr std::uint8_t kVflowFlagInitialData = 0x01;
inline constexpr std::uint8_t kVflowFlagsReservedMask = 0xFC;

enum class VflowCommand : std::uint8_t { Connect = 1, UdpAssociate = 2 };

// The type byte in front of a target address; a name on the wire is ASCII,
// 1..255 bytes.
enum class VflowAddressType : std::uint8_t { Ipv4 = 0x01, Domain = 0x03, Ipv6 = 0x04 };

struct VflowRequest {
  VflowCommand command = VflowCommand::Connect;
  base::Destination target;
  std::uint16_t port = 0;
  std::uint8_t flags = 0;
  base::Bytes initial_data;

  // Sets the initial-data flag exactly when there is initial data.
  static VflowRequest make(VflowCommand command, base::Destination target, std::uint16_t port,
                           base::Bytes initial_data = {});
  friend bool operator==(const VflowRequest&, const VflowRequest&) = default;
};

using HeartbeatToken = std::array<std::uint8_t, 4>;

struct HeartbeatPing {
  HeartbeatToken token{};
  friend bool operator==(const HeartbeatPing&, const HeartbeatPing&) = default;
};
struct HeartbeatPong {
  HeartbeatToken token{};
  friend bool operator==(const HeartbeatPong&, const HeartbeatPong&) = default;
};
struct AssocClose {
  std::uint32_t assoc_id = 0;
  std::uint8_t reason = 0;
  friend bool operator==(const AssocClose&, const AssocClose&) = default;
};
struct Stats {
  base::Bytes body;
  friend bool operator==(const Stats&, const Stats&) = default;
};
struct Caps {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint16_t max_streams = 0;
  std::uint32_t max_inflight_bytes = 0;
  std::uint8_t hop_count = 1;
  friend bool operator==(const Caps&, const Caps&) = default;
};
struct UdpAssocReady {
  std::uint32_t assoc_id = 0;
  friend bool operator==(const UdpAssocReady&, const UdpAssocReady&) = default;
};

using ControlFrame = std::variant<HeartbeatPing, HeartbeatPong, AssocClose, Stats, Caps, UdpAssocReady>;

// Control ops on the wire.
enum class ControlOp : std::uint8_t {
  HeartbeatPing = 0x10,
  HeartbeatPong = 0x11,
  AssocClose = 0x30,
  Stats = 0x40,
  Caps = 0x50,
  UdpAssocReady = 0x51,
};

struct DatagramFrame {
  std::uint32_t assoc_id = 0;
  base::Destination target;
  std::uint16_t port = 0;
  base::Bytes payload;
  friend bool operator==(const DatagramFrame&, const DatagramFrame&) = default;
};

// A decoded datagram frame whose payload still points into the input.
struct DatagramView {
  std::uint32_t assoc_id = 0;
  base::Destination target;
  std::uint16_t port = 0;
  base::ByteSpan payload;

  // The frame with a copy of the payload of its own.
  DatagramFrame owned() && {
    DatagramFrame out;
    out.assoc_id = assoc_id;
    out.target = std::move(target);
    out.port = port;
    out.payload.assign(payload.begin(), payload.end());
    return out;
  }
};

}  // namespace vorn::cloak
