// Replay protection for native UDP packets without a wire change: a sender
// numbers its packets with one counter under a nonce prefix of its own, so a
// receiver keeps a sliding window of counters per prefix (RFC 6479's ring of
// bitmap words) and takes each counter once, and only while it is recent.
// Call it for packets that authenticated: a forged counter must not move it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/bytes.hpp"

namespace vorn::cloak {

class ReplayWindow {
 public:
  static constexpr std::size_t kBits = 4096;
  // One word of the ring is always being cleared ahead of the highest
  // counter, so this many counters below it can still come in late.
  static constexpr std::uint64_t kWindow = kBits - 64;

  // Marks `counter` as seen; false when it was seen before or is older
  // than the window.
  bool accept(std::uint64_t counter);

 private:
  static constexpr std::size_t kWords = kBits / 64;
  std::uint64_t next_ = 0;  // the highest accepted counter plus one; 0: none yet
  std::array<std::uint64_t, kWords> words_{};
};

// The nonce of a native UDP packet: the sender's prefix and its counter.
struct NativeUdpNonce {
  std::uint32_t prefix = 0;
  std::uint64_t counter = 0;
};

// The nonce fields of a packet that opened (its header is whole).
NativeUdpNonce native_udp_nonce(base::ByteSpan packet);

// One window per sender prefix. Prefixes beyond the first kMaxPrefixes are
// refused, never swapped in: a dropped window would let its packets in again.
class NativeUdpReplayFilter {
 public:
  static constexpr std::size_t kMaxPrefixes = 4;

  bool accept(const NativeUdpNonce& nonce);

 private:
  struct Sender {
    std::uint32_t prefix = 0;
    ReplayWindow window;
  };
  std::vector<Sender> senders_;
};

}  // namespace vorn::cloak
