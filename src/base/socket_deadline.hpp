// A deadline for one phase of a connection: when it passes, the socket's
// pending operations are cancelled. The timer shares the socket's executor
// (the connection's strand), so the cancel never races the connection. Any
// stream with get_executor() and cancel(error_code&) will do, as a
// tcp::socket does.
#pragma once

#include <chrono>
#include <memory>

#include <asio/error_code.hpp>
#include <asio/steady_timer.hpp>

namespace vorn::base {

template <typename Socket>
class SocketDeadline {
 public:
  SocketDeadline(Socket& socket, std::chrono::steady_clock::duration limit)
      : timer_(socket.get_executor(), limit), state_(std::make_shared<State>()) {
    timer_.async_wait([&socket, state = state_](const asio::error_code& ec) {
      // A handler already queued when the phase ended must not cancel what
      // the connection does next.
      if (ec || state->disarmed) return;
      state->expired = true;
      asio::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~SocketDeadline() {
    state_->disarmed = true;
    timer_.cancel();
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool expired = false;
    bool disarmed = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::base
