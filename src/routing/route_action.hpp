// RouteAction: what a matched flow does, and the validation that turns a
// configured action into one.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "routing/routing_config.hpp"
#include "routing/routing_error.hpp"

namespace vorn::routing {

struct RouteAction {
  // Fastest: the tunnel of whichever upstream of a group measures best
  // when the flow begins.
  enum class Kind { Direct, Proxy, Chain, Block, Fastest };

  Kind kind = Kind::Direct;
  std::string upstream;                // set for Proxy and Chain only
  std::vector<std::string> upstreams;  // set for Fastest only

  static RouteAction direct() { return {Kind::Direct, {}, {}}; }
  static RouteAction block() { return {Kind::Block, {}, {}}; }
  static RouteAction proxy(std::string id) { return {Kind::Proxy, std::move(id), {}}; }
  static RouteAction chain(std::string id) { return {Kind::Chain, std::move(id), {}}; }
  static RouteAction fastest(std::vector<std::string> ids) { return {Kind::Fastest, {}, std::move(ids)}; }

  // "direct", "block", "proxy(<id>)", "chain(<id>)" or "fastest(<id>,<id>,...)".
  std::string to_string() const;
  friend bool operator==(const RouteAction&, const RouteAction&) = default;
};

// Checks kind and upstream of one configured action against the configured
// upstream ids (errors 0 to 3, in that order).
base::Result<RouteAction, RoutingError> validate_action(const ActionConfig& action,
                                                        std::span<const std::string> upstream_ids);

}  // namespace vorn::routing
