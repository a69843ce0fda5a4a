#include "client/route/route_decision.hpp"

#include "base/env_switch.hpp"
#include "base/route_log.hpp"

namespace vorn::client {

RouteOutcome decide_route(const routing::RuleSet& rules, const ClientConfig& config, HealthDirectory* pools,
                          const RouteRequest& request) {
  routing::RouteQuery query{request.destination, request.port, request.process_name};
  routing::RuleMatch match = rules.evaluate(query);
  // Built only for a line that is written: a native UDP flow asks again for
  // every datagram, and a healthy tunnel's line shows only when verbose.
  auto route = [&] { return "route " + base::format_destination(request.destination, request.port) + " -> "; };

  switch (match.action.kind) {
    case routing::RouteAction::Kind::Direct: base::route_log(route() + "direct"); return RouteOutcome::direct();
    case routing::RouteAction::Kind::Block: base::route_log(route() + "block"); return RouteOutcome::block();
    case routing::RouteAction::Kind::Proxy:
    case routing::RouteAction::Kind::Chain:
    case routing::RouteAction::Kind::Fastest: break;
  }

  std::string id = match.action.upstream;
  if (match.action.kind == routing::RouteAction::Kind::Fastest)
    id = pools ? pools->choose_fastest(match.action.upstreams) : match.action.upstreams.front();
  bool configured = false;
  for (const auto& u : config.upstreams) configured = configured || u.id == id;
  if (!configured) {
    // Only reachable when the rule set was compiled against other upstreams.
    base::route_log("warn: rule referenced unknown upstream `" + id + "`; using default `" +
                    config.default_upstream_id() + "`");
    id = config.default_upstream_id();
  }

  auto tunnel = [&] { return route() + "tunnel(" + id + ")"; };
  UpstreamHealth* health = pools ? pools->health_for(id) : nullptr;
  // A busy or expired record reads as healthy; an expired one is reset here.
  if (health == nullptr || !health->check_degraded()) {
    if (base::verbose_routes_enabled()) base::route_log(tunnel());
    return RouteOutcome::tunnel(id);
  }
  if (request.pinned) {
    base::route_log(tunnel() + " [PINNED, degraded, fallback suppressed]");
    return RouteOutcome::tunnel(id);
  }
  if (!config.fallback_upstream) {
    base::route_log(tunnel() + " [DEGRADED, no fallback configured]");
    return RouteOutcome::tunnel(id);
  }
  const std::string& fallback = *config.fallback_upstream;
  base::route_log(tunnel() + " [DEGRADED] \u2192 fallback tunnel(" + fallback + ")");
  return RouteOutcome::tunnel(fallback);
}

}  // namespace vorn::client
