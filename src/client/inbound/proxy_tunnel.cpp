/*
 * Moves the label, upstream and request into open_tunnel and returns its awaitable as is, adding
 * no coroutine of its own.
 */
#include "client/inbound/proxy_tunnel.hpp"

namespace vorn::client {

asio::awaitable<TunnelOpenResult> open_proxy_tunnel(ProxyContext& ctx, TunnelKind kind, std::string label,
                                                    std::string upstream_id, cloak::VflowRequest request) {
  return open_tunnel(ctx.tunnels.get(), kind, std::move(label), std::move(upstream_id), std::move(request));
}

}  // namespace vorn::client
