// open_with_fallback and its dedicated twin: open a stream on the asked
// upstream, or on its fallback while the asked one is degraded, and fall
// over once between the two when the open fails. Records no health itself.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "client/upstream/tunnel_opener.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::client {

class PoolMap;

enum class OpenKind { Pooled, Dedicated };

asio::awaitable<TunnelOpenResult> open_on_upstream_or_fallback(PoolMap& pools, std::optional<std::string> fallback,
                                                               OpenKind kind, std::string label,
                                                               std::string upstream_id, cloak::VflowRequest request);

// "{label}: no pool for upstream `{id}`"
std::string no_pool_text(const std::string& label, const std::string& upstream_id);

}  // namespace vorn::client
