// Loss masking for native UDP: the second copy of a sealed packet, sent a
// short gap after the first. Both copies carry one nonce, so the receiver's
// replay window takes whichever arrives first and drops the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "base/bytes.hpp"

namespace vorn::cloak {

// One timer for every copy waiting: with one gap for all, they fall due in
// the order they were queued. Calls come from the executor's strand.
class NativeUdpCopies {
 public:
  // Sends one copy; errors are the caller's to ignore (a copy is a bonus).
  using Send = std::function<void(base::ByteSpan packet, const asio::ip::udp::endpoint& to)>;
  // Copies waiting at most; past it the oldest goes at once.
  static constexpr std::size_t kMaxWaiting = 256;

  NativeUdpCopies(asio::any_io_executor executor, std::chrono::microseconds gap, Send send);
  ~NativeUdpCopies();
  NativeUdpCopies(const NativeUdpCopies&) = delete;
  NativeUdpCopies& operator=(const NativeUdpCopies&) = delete;

  // The copy of `packet` for `to`, `gap` from now (at once for a gap of 0).
  void schedule(base::ByteSpan packet, const asio::ip::udp::endpoint& to);
  // Drops what still waits; nothing is sent after it.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::cloak
