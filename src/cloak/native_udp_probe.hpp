// Native UDP probes: an ordinary sealed native UDP packet whose target is
// 0.0.0.0 port 0 (no datagram can go there) and whose payload is a sequence
// number and the sender's send time. A server that agreed to them
// (kCapsUdpProbe) seals the same frame back to the sender instead of
// relaying it; the client measures the side channel's round trip and loss.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/destination.hpp"

namespace vorn::cloak {

inline constexpr std::size_t kUdpProbePayloadSize = 16;

struct UdpProbeStamp {
  std::uint64_t sequence = 0;
  std::uint64_t sent_us = 0;  // the sender's own monotonic clock; only it reads it
  friend bool operator==(const UdpProbeStamp&, const UdpProbeStamp&) = default;
};

// The reserved target every probe names.
base::Destination udp_probe_target();
bool is_udp_probe(const base::Destination& target, std::uint16_t port);

// The 16 payload bytes: sequence, then send time, both 8 bytes big-endian.
void put_udp_probe(base::Bytes& out, const UdpProbeStamp& stamp);
// Nullopt unless the payload is exactly 16 bytes.
std::optional<UdpProbeStamp> read_udp_probe(base::ByteSpan payload);

}  // namespace vorn::cloak
