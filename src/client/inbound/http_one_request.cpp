#include "client/inbound/http_one_request.hpp"

#include "client/relay/direct_connect_body.hpp"
#include "client/relay/tunnel_relay_body.hpp"

namespace vorn::client {

template asio::awaitable<DirectStatus> relay_tunnel(HttpOneRequest&, cloak::MuxStream&,
                                                    std::optional<TunnelFirstMessage>, AppInput);
template asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor, const base::Destination&, std::uint16_t,
                                                      HttpOneRequest&, base::Bytes);

asio::awaitable<DirectStatus> connect_direct_one_request(asio::any_io_executor blocking,
                                                         const base::Destination& target, std::uint16_t port,
                                                         asio::ip::tcp::socket& app, base::Bytes pending,
                                                         HttpMessageEnd end) {
  HttpOneRequest one(app, end);
  co_return co_await connect_direct(std::move(blocking), target, port, one, std::move(pending));
}

asio::awaitable<DirectStatus> relay_tunnel_one_request(asio::ip::tcp::socket& app, cloak::MuxStream& stream,
                                                       HttpMessageEnd end) {
  HttpOneRequest one(app, end);
  co_return co_await relay_tunnel(one, stream, std::nullopt);
}

}  // namespace vorn::client
