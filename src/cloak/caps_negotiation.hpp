// The capability exchange's decisions, apart from the queues that carry it:
// the client's own Caps, the check of the server's first stream-0 message
// and the negotiated values. The multiplexer owner moves the messages.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::cloak {

inline constexpr std::uint32_t kCapsV0 = 0x01;
// Our own bit: per-stream credit with WINDOW frames (docs/mux-flow-control.md).
inline constexpr std::uint32_t kCapsStreamWindows = 0x40;
// Our own bit: the server echoes native UDP probes (docs/native-udp-probe.md).
inline constexpr std::uint32_t kCapsUdpProbe = 0x80;

// The client's Caps: the base flags, plus each of our own bits only when the
// server offered it, so that towards any other server they stay as they were.
Caps client_caps(std::uint32_t server_flags = 0);

// The server's first stream-0 payload in, the negotiated capabilities (or
// the exchange's error text) out.
base::Result<Caps, std::string> negotiate_caps(base::ByteSpan server_first_message);

}  // namespace vorn::cloak
