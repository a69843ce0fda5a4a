// The flow handed to rule evaluation (RouteQuery) and its answer
// (RuleMatch), with the MatchKind codes that say which condition chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/destination.hpp"
#include "routing/route_action.hpp"

namespace vorn::routing {

enum class MatchKind : std::uint8_t {
  ProcessName = 1,
  DomainExact = 2,
  DomainSuffix = 3,
  Cidr = 4,
  Port = 5,
  Geosite = 6,
  GeoIp = 7,
  Default = 8,
};

struct RouteQuery {
  base::Destination target;  // a name as written: evaluation lowercases it
  std::uint16_t port = 0;
  std::optional<std::string> process_name;
};

struct RuleMatch {
  std::optional<std::size_t> rule_index;  // absent when the default applied
  RouteAction action;
  MatchKind kind = MatchKind::Default;

  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

}  // namespace vorn::routing
