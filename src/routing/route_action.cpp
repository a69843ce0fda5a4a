/*
 * Turns a configured action into a RouteAction or the first RoutingError found, and renders a
 * RouteAction as text. A fastest group is checked id by id; the other kinds must leave `upstreams`
 * empty, and then `upstream` is either required or forbidden.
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
    case Kind::Fastest: {
      std::string text = "fastest(";
      // The comma goes before each id but the first, so ids a and b give "fastest(a,b)".
      for (std::size_t i = 0; i < upstreams.size(); ++i) text += (i ? "," : "") + upstreams[i];
      return text + ")";
    }
  }
  return {};
}

base::Result<RouteAction, RoutingError> validate_action(const ActionConfig& action,
                                                        std::span<const std::string> upstream_ids) {
  const std::string& kind = action.kind;
  if (kind == "fastest") {
    if (action.upstream) return base::fail(RoutingError::upstream_not_allowed());
    if (action.upstreams.empty()) return base::fail(RoutingError::bad_fastest_group("`upstreams` lists no upstream"));
    for (std::size_t i = 0; i < action.upstreams.size(); ++i) {
      const std::string& id = action.upstreams[i];
      if (std::find(upstream_ids.begin(), upstream_ids.end(), id) == upstream_ids.end())
        return base::fail(RoutingError::unknown_upstream(id));
      // Looks only at the entries before i, so a repeat is caught at its second place: a, b, a
      // fails at i = 2. At i = 0 the range is empty and find returns its end, meaning no repeat.
      if (std::find(action.upstreams.begin(), action.upstreams.begin() + static_cast<std::ptrdiff_t>(i), id) !=
          action.upstreams.begin() + static_cast<std::ptrdiff_t>(i))
        return base::fail(RoutingError::bad_fastest_group("upstream `" + id + "` listed twice"));
    }
    return RouteAction::fastest(action.upstreams);
  }
  // Tested before the kind itself, so an unknown kind with a non-empty list gets this error.
  if (!action.upstreams.empty())
    return base::fail(RoutingError::bad_fastest_group("`upstreams` only applies to the fastest action"));
  bool tunnels = kind == "proxy" || kind == "chain";
  if (!tunnels && kind != "direct" && kind != "block") return base::fail(RoutingError::unknown_action_kind(kind));
  if (!tunnels) {
    if (action.upstream) return base::fail(RoutingError::upstream_not_allowed());
    return kind == "direct" ? RouteAction::direct() : RouteAction::block();
  }
  // An `upstream` that is set but empty passes here and fails or succeeds on the id lookup.
  if (!action.upstream) return base::fail(RoutingError::missing_upstream());
  const std::string& id = *action.upstream;
  if (std::find(upstream_ids.begin(), upstream_ids.end(), id) == upstream_ids.end())
    return base::fail(RoutingError::unknown_upstream(id));
  return kind == "proxy" ? RouteAction::proxy(id) : RouteAction::chain(id);
}

}  // namespace vorn::routing
