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

}  // namespace vorn::client
