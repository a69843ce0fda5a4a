/*
 * Turns a configured action into a RouteAction and renders one as text. validate_action compares
 * the kind exactly, so "Proxy" is an unknown kind, and it settles whether an upstream belongs
 * there before looking its id up.
 */
#include "routing/route_action.hpp"

#include <algorithm>

namespace vorn::routing {

std::string RouteAction::to_string() const {
  switch (kind) {
    case Kind::Direct: return "direct";
    case Kind::Block: return "block";
    case Kind::Proxy: return "proxy(" + upstream + ")";
    case Kind::Chain: return "chain(" + upstream + ")";
  }
  // Reached only if kind holds a value outside the enum; the result is then an empty string.
  return {};
}

base::Result<RouteAction, RoutingError> validate_action(const ActionConfig& action,
                                                        std::span<const std::string> upstream_ids) {
  const std::string& kind = action.kind;
  bool tunnels = kind == "proxy" || kind == "chain";
  if (!tunnels && kind != "direct" && kind != "block") return base::fail(RoutingError::unknown_action_kind(kind));
  if (!tunnels) {
    // Presence alone decides: an upstream given as an empty string still fails here.
    if (action.upstream) return base::fail(RoutingError::upstream_not_allowed());
    return kind == "direct" ? RouteAction::direct() : RouteAction::block();
  }
  if (!action.upstream) return base::fail(RoutingError::missing_upstream());
  const std::string& id = *action.upstream;
  if (std::find(upstream_ids.begin(), upstream_ids.end(), id) == upstream_ids.end())
    return base::fail(RoutingError::unknown_upstream(id));
  return kind == "proxy" ? RouteAction::proxy(id) : RouteAction::chain(id);
}

}  // namespace vorn::routing
