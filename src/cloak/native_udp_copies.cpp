/*
 * Holds copies of packets in a queue and sends each through a callback once its gap has passed.
 * schedule() appends to the queue and starts the single timer if it is idle; the timer handler
 * sends what is due and starts the timer again while copies remain. The state takes no lock, so
 * calls and the handler must not run at the same time.
 */
#include "cloak/native_udp_copies.hpp"

#include <utility>

namespace vorn::cloak {

struct NativeUdpCopies::State : std::enable_shared_from_this<State> {
  struct Waiting {
    std::chrono::steady_clock::time_point due;
    base::Bytes packet;
    asio::ip::udp::endpoint to;
  };
  State(asio::any_io_executor executor, std::chrono::microseconds gap, Send send)
      : timer(std::move(executor)), gap(gap), send(std::move(send)) {}

  // The queue must not be empty. The buffer moves to `spare` only after the send, which reads from
  // it.
  void send_front() {
    send(base::ByteSpan(waiting.front().packet.data(), waiting.front().packet.size()), waiting.front().to);
    spare.push_back(std::move(waiting.front().packet));
    waiting.pop_front();
  }
  // The timer handler holds the state: a handler already queued when the
  // owner goes finds it closed and sends nothing.
  void arm() {
    armed = true;
    timer.expires_at(waiting.front().due);
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      self->armed = false;
      // Cancelling cannot recall a handler that is already queued with success, hence the second
      // test.
      if (ec || self->closed) return;
      const auto now = std::chrono::steady_clock::now();
      while (!self->waiting.empty() && self->waiting.front().due <= now) self->send_front();
      if (!self->waiting.empty()) self->arm();
    });
  }

  asio::steady_timer timer;
  std::chrono::microseconds gap;
  Send send;
  std::deque<Waiting> waiting;
  std::vector<base::Bytes> spare;  // buffers of copies sent, reused
  bool armed = false;
  bool closed = false;
};

NativeUdpCopies::NativeUdpCopies(asio::any_io_executor executor, std::chrono::microseconds gap, Send send)
    : state_(std::make_shared<State>(std::move(executor), gap, std::move(send))) {}

NativeUdpCopies::~NativeUdpCopies() { close(); }

void NativeUdpCopies::schedule(base::ByteSpan packet, const asio::ip::udp::endpoint& to) {
  State& s = *state_;
  if (s.closed) return;
  if (s.gap.count() == 0) {
    s.send(packet, to);
    return;
  }
  // The timer keeps the sent copy's due time; it then wakes early, finds nothing due and is set
  // for the new front.
  if (s.waiting.size() >= kMaxWaiting) s.send_front();
  base::Bytes buffer;
  if (!s.spare.empty()) {
    buffer = std::move(s.spare.back());
    s.spare.pop_back();
  }
  buffer.assign(packet.begin(), packet.end());
  s.waiting.push_back({std::chrono::steady_clock::now() + s.gap, std::move(buffer), to});
  // An armed timer already waits for a copy due no later than this one.
  if (!s.armed) s.arm();
}

void NativeUdpCopies::close() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  state_->waiting.clear();
  state_->spare.clear();
  state_->timer.cancel();
}

}  // namespace vorn::cloak
