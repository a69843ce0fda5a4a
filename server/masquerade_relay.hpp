// Connections that are not a tunnel client's go to the masquerade origin, so
// a prober meets the ordinary site it serves. Reality mode hands over the
// raw TCP connection (the origin speaks TLS itself), and so does standard
// mode for every hello that is not the tunnel client's; a standard session
// that then fails to authenticate has its plaintext relayed to the origin's
// plain HTTP side.
// Both start with the bytes already read and end when both directions have,
// or a short while after the origin closed.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "cloak/veil_tls_stream.hpp"
#include "server/server_context.hpp"

namespace vorn::server {

// Each returns what happened, for the connection's closing line. The raw
// socket goes to `origin` (the one that speaks TLS); the TLS session to the
// configured plain HTTP origin.
asio::awaitable<std::string> relay_to_masquerade(asio::ip::tcp::socket client, base::Bytes already_read,
                                                 const MasqueradeOrigin& origin, const ServerContext& context);
asio::awaitable<std::string> relay_to_masquerade(cloak::VeilTlsStream client, base::Bytes already_read,
                                                 const ServerContext& context);

}  // namespace vorn::server
