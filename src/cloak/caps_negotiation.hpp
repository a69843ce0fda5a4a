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
// Our own bit: the server sends each native UDP reply of this connection's
// associations twice (a spaced copy under the same nonce, which the client's
// replay window drops when both arrive). Offered by the server; set by the
// client only when offered and wanted.
inline constexpr std::uint32_t kCapsNativeReplyCopies = 0x100;

// The client's Caps: the base flags, plus the stream-window and probe bits
// only when the server offered them, and of `wanted` (our own optional bits)
// only what the server offered, so that towards any other server they stay
// as they were.
Caps client_caps(std::uint32_t server_flags = 0, std::uint32_t wanted = 0);

// The server's first stream-0 payload in, the negotiated capabilities (or
// the exchange's error text) out; `wanted` as for client_caps.
base::Result<Caps, std::string> negotiate_caps(base::ByteSpan server_first_message, std::uint32_t wanted = 0);

}  // namespace vorn::cloak
