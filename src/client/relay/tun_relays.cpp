#include "client/relay/tun_relays.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/placement.hpp"
#include "base/worker_contexts.hpp"
#include "client/relay/direct_connect_body.hpp"
#include "client/relay/tunnel_relay_body.hpp"

namespace vorn::client {

template asio::awaitable<DirectStatus> relay_tunnel(tun::TunTcpStream&, cloak::MuxStream&,
                                                    std::optional<TunnelFirstMessage>, AppInput);
template asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor, const base::Destination&, std::uint16_t,
                                                      tun::TunTcpStream&, base::Bytes);
template asio::awaitable<DirectStatus> relay_direct(tun::TunTcpStream&, asio::ip::tcp::socket&);

namespace {

asio::awaitable<DirectStatus> relay_here(std::shared_ptr<tun::TcpFlowPipe> pipe, cloak::MuxStream& stream) {
  tun::TunTcpStream app(co_await asio::this_coro::executor, std::move(pipe));
  co_return co_await relay_tunnel(app, stream, std::nullopt, AppInput::Open);
}

}  // namespace

asio::awaitable<DirectStatus> relay_tun_flow_beside_connection(std::shared_ptr<tun::TcpFlowPipe> pipe,
                                                               cloak::MuxStream& stream) {
  const auto connection = stream.connection_executor();
  const auto here = co_await asio::this_coro::executor;
  if (connection && base::place(base::Work::TunnelRelay, stream.connection_streams()) == base::Worker::Connections &&
      !base::same_context(connection, here)) {
    co_return co_await asio::co_spawn(base::strand_on_context_of(connection), relay_here(std::move(pipe), stream),
                                      asio::use_awaitable);
  }
  co_return co_await relay_here(std::move(pipe), stream);
}

}  // namespace vorn::client
