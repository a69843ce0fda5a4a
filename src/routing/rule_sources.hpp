// Start-up's way to a rule set: load the geosite files and the GeoIP
// database the routing section names, then compile. Loading errors become
// the routing errors start-up prints.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "routing/geoip.hpp"
#include "routing/geosite.hpp"
#include "routing/routing_config.hpp"
#include "routing/routing_error.hpp"
#include "routing/rule_set.hpp"

namespace vorn::routing {

struct RuleSources {
  std::vector<GeositeSet> geosite_sets;
  std::optional<GeoIpDatabase> geoip;
};

// Geosite files first, in order, then the GeoIP database (an empty path
// counts as none).
base::Result<RuleSources, RoutingError> load_rule_sources(const RoutingConfig& config);

// Loads the sources and compiles; the one call start-up needs.
base::Result<std::shared_ptr<const RuleSet>, RoutingError> compile_rule_set(const RoutingConfig& config,
                                                                            std::span<const std::string> upstream_ids);

// The routing section used when the configuration has none: no rules and
// every flow through the default upstream.
RoutingConfig default_routing_config(const std::string& default_upstream);

}  // namespace vorn::routing
