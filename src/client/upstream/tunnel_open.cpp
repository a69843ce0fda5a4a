/*
 * Chooses between the dedicated and the pooled open by kind; both fall over to the other upstream
 * when they can.
 */
#include "client/upstream/tunnel_open.hpp"

#include "client/upstream/open_fallback.hpp"

namespace vorn::client {

asio::awaitable<TunnelOpenResult> open_tunnel(TunnelOpener* tunnels, TunnelKind kind, std::string label,
                                              std::string upstream_id, cloak::VflowRequest request) {
  // A null opener gives the same error text as an upstream without a pool, so callers need no
  // separate case for it.
  if (!tunnels) co_return base::fail(no_pool_text(label, upstream_id));
  if (kind == TunnelKind::Dedicated) {
    co_return co_await tunnels->open_dedicated_with_fallback(std::move(label), std::move(upstream_id),
                                                             std::move(request));
  }
  co_return co_await tunnels->open_with_fallback(std::move(label), std::move(upstream_id), std::move(request));
}

}  // namespace vorn::client
