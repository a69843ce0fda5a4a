// The HTTP proxy's tunnel path: a Connect stream on the routed upstream,
// the CONNECT confirmation (with its single fallback retry), the pending
// bytes, and then the tunnel relay.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "client/inbound/http_request.hpp"
#include "client/inbound/socks5_server.hpp"

namespace vorn::client {

// Errors come back as "open stream failed: ..." when the stream could not
// be opened or confirmed; no HTTP response is written for those.
asio::awaitable<base::Status<base::Failure>> carry_http_through_tunnel(ProxyContext& ctx, asio::ip::tcp::socket& s,
                                                                       HttpRequest request, std::string upstream);

}  // namespace vorn::client
