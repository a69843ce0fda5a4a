// Tunnel opening as the proxy handlers use it: through the context's opener,
// or the no-pool failure when the client runs without pools.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "client/inbound/socks5_server.hpp"
#include "client/upstream/tunnel_open.hpp"

namespace vorn::client {

asio::awaitable<TunnelOpenResult> open_proxy_tunnel(ProxyContext& ctx, TunnelKind kind, std::string label,
                                                    std::string upstream_id, cloak::VflowRequest request);

}  // namespace vorn::client
