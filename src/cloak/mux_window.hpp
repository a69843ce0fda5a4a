// Per-stream credit on a multiplexed connection (docs/mux-flow-control.md):
// the WINDOW frame's 4-byte payload, and the reader's side that grants the
// peer more credit as it drains, without ever waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "cloak/mux_shared.hpp"

namespace vorn::cloak {

base::Bytes encode_window_increment(std::uint32_t increment);
// nullopt unless the payload is exactly 4 bytes holding a non-zero increment.
std::optional<std::uint32_t> decode_window_increment(base::ByteSpan payload);

// The window for a connection's smoothed round trip: enough for one stream
// to run at kMuxWindowRate, no more (what is granted may sit queued in front
// of the other streams' frames); the largest when the system does not say.
std::uint64_t window_for_round_trip(std::optional<std::chrono::microseconds> rtt);

// Called by a windowed stream's reader for each `n` bytes it takes; sends a
// grant once the window has room for a quarter of its size again.
void credit_after_read(MuxShared& shared, const std::shared_ptr<MuxStreamSlot>& slot, std::size_t n);

}  // namespace vorn::cloak
