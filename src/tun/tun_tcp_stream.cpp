#include "tun/tun_tcp_stream.hpp"

namespace vorn::tun {

TunTcpStream::State::State(executor_type executor, std::shared_ptr<TcpFlowPipe> p)
    : pipe(std::move(p)), readable(executor, 1), writable(executor, 1) {}

TunTcpStream::TunTcpStream(executor_type executor, std::shared_ptr<TcpFlowPipe> pipe)
    : executor_(executor), state_(std::make_shared<State>(executor, std::move(pipe))) {
  std::weak_ptr<State> weak = state_;
  auto readable = [weak] {
    if (auto state = weak.lock()) signal(state, state->readable, state->readable_queued);
  };
  auto writable = [weak] {
    if (auto state = weak.lock()) signal(state, state->writable, state->writable_queued);
  };
  state_->pipe->set_waiters(readable, writable);
}

TunTcpStream::~TunTcpStream() {
  if (!closed_) state_->pipe->release_client();
  // A queued signal holds the state; cancelling lets both go.
  state_->readable.cancel();
  state_->writable.cancel();
}

// A signal already buffered is enough: the waiter looks at the pipe again.
// try_send is also refused after a wait on the channel was cancelled (Asio
// 1.22 then stops buffering until a receiver waits), so a refused signal is
// queued as a send, one at a time, and reaches the next waiter either way.
void TunTcpStream::signal(const std::shared_ptr<State>& state, Signal& channel, std::atomic<bool>& queued) {
  if (channel.try_send(asio::error_code{}, true)) return;
  if (queued.exchange(true)) return;
  channel.async_send(asio::error_code{}, true, [state, &queued](asio::error_code) { queued = false; });
}

void TunTcpStream::shutdown(asio::socket_base::shutdown_type what, asio::error_code& ec) {
  ec = {};
  if (closed_) {
    ec = asio::error::bad_descriptor;
    return;
  }
  if (what != asio::socket_base::shutdown_receive) state_->pipe->shutdown_send();
}

void TunTcpStream::set_option(const asio::socket_base::linger& option, asio::error_code& ec) {
  ec = {};
  linger_zero_ = option.enabled() && option.timeout() == 0;
}

void TunTcpStream::close(asio::error_code& ec) {
  ec = {};
  if (closed_) return;
  closed_ = true;
  if (linger_zero_) state_->pipe->abort();
  else state_->pipe->release_client();
  state_->readable.cancel();
  state_->writable.cancel();
}

}  // namespace vorn::tun
