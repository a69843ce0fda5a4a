// Opening a tunnel stream for one flow: shared pooled connections or a
// connection of its own, through the pool map's opener; without one (the
// client runs without pools) the no-pool failure.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "client/upstream/tunnel_opener.hpp"

namespace vorn::client {

enum class TunnelKind { Pooled, Dedicated };

asio::awaitable<TunnelOpenResult> open_tunnel(TunnelOpener* tunnels, TunnelKind kind, std::string label,
                                              std::string upstream_id, cloak::VflowRequest request);

}  // namespace vorn::client
