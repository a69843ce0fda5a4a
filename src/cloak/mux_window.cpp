#include "cloak/mux_window.hpp"

#include <algorithm>

#include "cloak/buffer_recycler.hpp"
#include "cloak/mux_frame.hpp"

namespace vorn::cloak {

base::Bytes encode_window_increment(std::uint32_t increment) {
  base::Bytes out = take_buffer(4);
  out[0] = static_cast<std::uint8_t>(increment >> 24);
  out[1] = static_cast<std::uint8_t>(increment >> 16);
  out[2] = static_cast<std::uint8_t>(increment >> 8);
  out[3] = static_cast<std::uint8_t>(increment);
  return out;
}

std::optional<std::uint32_t> decode_window_increment(base::ByteSpan payload) {
  if (payload.size() != 4) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                          (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  if (n == 0) return std::nullopt;
  return n;
}

std::uint64_t window_for_round_trip(std::optional<std::chrono::microseconds> rtt) {
  if (!rtt) return kMuxLargestWindow;
  const auto us = static_cast<std::uint64_t>(rtt->count());
  return std::clamp(us * (kMuxWindowRate / 1000000), kMuxSmallestWindow, kMuxLargestWindow);
}

void credit_after_read(MuxShared& shared, const std::shared_ptr<MuxStreamSlot>& slot, std::size_t n) {
  MuxStreamSlot& s = *slot;
  const std::uint64_t read = std::min<std::uint64_t>(n, s.promised);
  s.promised -= read;
  take_bytes(shared.window_committed, read);
  // Grow towards the target window while the connection's promises allow;
  // beyond that every stream still keeps its initial window, so none stalls.
  const std::uint64_t target = shared.window_target.load(std::memory_order_relaxed);
  if (s.promised >= target) return;
  std::uint64_t grow = target - s.promised;
  if (grow < target / 4) return;
  if (!add_bytes(shared.window_committed, grow, kMuxWindowBudget)) {
    if (s.promised > kMuxInitialWindow / 2) return;
    grow = kMuxInitialWindow - s.promised;
    shared.window_committed.fetch_add(grow, std::memory_order_acq_rel);
  }
  s.promised += grow;
  // Raised before the grant leaves: the peer cannot use it any earlier.
  s.peer_credit.fetch_add(grow, std::memory_order_acq_rel);
  // Ahead of every stream's data, and never waiting.
  shared.outbound.put_priority(
      MuxCommand{s.id, MuxFlags::WINDOW, encode_window_increment(static_cast<std::uint32_t>(grow))});
}

}  // namespace vorn::cloak
