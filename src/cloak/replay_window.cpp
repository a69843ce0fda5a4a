#include "cloak/replay_window.hpp"

#include <algorithm>
#include <limits>

namespace vorn::cloak {

bool ReplayWindow::accept(std::uint64_t counter) {
  // Shifted by one so that 0 in next_ can mean "nothing yet".
  if (counter == std::numeric_limits<std::uint64_t>::max()) return false;
  const std::uint64_t c = counter + 1;
  if (c + kWindow < next_) return false;
  const std::uint64_t index = c / 64;
  if (c > next_) {
    // Clear the words between the old highest and the new one; a jump past
    // the whole ring clears it all.
    const std::uint64_t current = next_ / 64;
    const std::uint64_t ahead = std::min<std::uint64_t>(index - current, kWords);
    for (std::uint64_t i = 1; i <= ahead; ++i) words_[(current + i) % kWords] = 0;
    next_ = c;
  }
  std::uint64_t& word = words_[index % kWords];
  const std::uint64_t bit = std::uint64_t{1} << (c % 64);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

NativeUdpNonce native_udp_nonce(base::ByteSpan packet) {
  NativeUdpNonce nonce;
  for (std::size_t i = 5; i < 9; ++i) nonce.prefix = nonce.prefix << 8 | packet[i];
  for (std::size_t i = 9; i < 17; ++i) nonce.counter = nonce.counter << 8 | packet[i];
  return nonce;
}

bool NativeUdpReplayFilter::accept(const NativeUdpNonce& nonce) {
  for (auto& sender : senders_)
    if (sender.prefix == nonce.prefix) return sender.window.accept(nonce.counter);
  if (senders_.size() >= kMaxPrefixes) return false;
  senders_.push_back(Sender{nonce.prefix, {}});
  return senders_.back().window.accept(nonce.counter);
}

}  // namespace vorn::cloak
