/*
 * Builds relay_tunnel for TCP sockets and holds the wait that finished directions use.
 */
#include "client/relay/tunnel_relay.hpp"

#include <asio/steady_timer.hpp>

#include "client/relay/tunnel_relay_body.hpp"

namespace vorn::client {
namespace tunnel_detail {

asio::awaitable<void> park() {
  // With the latest possible expiry the timer does not fire in practice; use_tuple returns the
  // cancellation as a value.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(base::use_tuple);
}

}  // namespace tunnel_detail

template asio::awaitable<DirectStatus> relay_tunnel(asio::ip::tcp::socket&, cloak::MuxStream&,
                                                    std::optional<TunnelFirstMessage>, AppInput);

}  // namespace vorn::client
