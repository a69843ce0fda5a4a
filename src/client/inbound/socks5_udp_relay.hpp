// SOCKS5 UDP ASSOCIATE: a relay socket on 127.0.0.1 and a tunnel stream of
// the default upstream, datagrams moved between them until the client's TCP
// connection, the stream or an error ends the association.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "client/inbound/socks5_server.hpp"

namespace vorn::client {

// Serves the association after the request; `socket` is the client's TCP
// connection. Datagrams are taken only from the source the request names,
// or else from the first one that comes from the client's host.
asio::awaitable<base::Status<base::Failure>> serve_udp_associate(ProxyContext& ctx, asio::ip::tcp::socket& socket,
                                                                 const socks5::Request& request);

}  // namespace vorn::client
