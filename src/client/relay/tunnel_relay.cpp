#include "client/relay/tunnel_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/placement.hpp"
#include "base/worker_contexts.hpp"
#include "client/relay/tunnel_relay_body.hpp"
#include "platform/socket_handover.hpp"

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

namespace {

using asio::ip::tcp;

asio::awaitable<DirectStatus> relay_handed_over(tcp::socket app, cloak::MuxStream& stream,
                                                std::optional<TunnelFirstMessage> first, AppInput app_input) {
  co_return co_await relay_tunnel(app, stream, std::move(first), app_input);
}

}  // namespace

asio::awaitable<DirectStatus> relay_tunnel_beside_connection(tcp::socket& app, cloak::MuxStream& stream,
                                                             std::optional<TunnelFirstMessage> first,
                                                             AppInput app_input) {
  const auto connection = stream.connection_executor();
  if (connection && base::place(base::Work::TunnelRelay, stream.connection_streams()) == base::Worker::Connections &&
      !base::same_context(connection, app.get_executor())) {
    auto strand = base::strand_on_context_of(connection);
    if (auto moved = platform::hand_over_socket(app, strand)) {
      co_return co_await asio::co_spawn(
          strand, relay_handed_over(std::move(*moved), stream, std::move(first), app_input), asio::use_awaitable);
    }
  }
  co_return co_await relay_tunnel(app, stream, std::move(first), app_input);
}

}  // namespace vorn::client
