#include "client/inbound/proxy_tunnel.hpp"

namespace vorn::client {

asio::awaitable<TunnelOpenResult> open_proxy_tunnel(ProxyContext& ctx, TunnelKind kind, std::string label,
                                                    std::string upstream_id, cloak::VflowRequest request) {
  if (!ctx.tunnels) co_return base::fail(label + ": no pool for upstream `" + upstream_id + "`");
  if (kind == TunnelKind::Dedicated) {
    co_return co_await ctx.tunnels->open_dedicated_with_fallback(std::move(label), std::move(upstream_id),
                                                                 std::move(request));
  }
  co_return co_await ctx.tunnels->open_with_fallback(std::move(label), std::move(upstream_id), std::move(request));
}

}  // namespace vorn::client
