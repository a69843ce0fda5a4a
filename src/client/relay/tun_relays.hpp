// The relays built for TUN mode's TCP flows: the same bodies that serve the
// proxy port's sockets, over a TunTcpStream.
#pragma once

#include <asio/ip/tcp.hpp>

#include "client/relay/direct_connect.hpp"
#include "client/relay/tunnel_relay.hpp"
#include "tun/tun_tcp_stream.hpp"

namespace vorn::client {

extern template asio::awaitable<DirectStatus> relay_tunnel(tun::TunTcpStream&, cloak::MuxStream&,
                                                           std::optional<TunnelFirstMessage>, AppInput);
extern template asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor, const base::Destination&,
                                                             std::uint16_t, tun::TunTcpStream&, base::Bytes);
extern template asio::awaitable<DirectStatus> relay_direct(tun::TunTcpStream&, asio::ip::tcp::socket&);

// relay_tunnel for a TUN flow, as relay_tunnel_beside_connection for a
// proxy-port socket: on the thread of the stream's connection when the
// stream is its only one (placed by base::place), else where it is called.
// The flow's stream is made over `pipe` on the thread that relays it.
asio::awaitable<DirectStatus> relay_tun_flow_beside_connection(std::shared_ptr<tun::TcpFlowPipe> pipe,
                                                               cloak::MuxStream& stream);

}  // namespace vorn::client
