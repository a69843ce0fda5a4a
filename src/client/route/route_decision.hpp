// The route decision: where one new flow goes (direct, refused, or the
// tunnel of one upstream), with the degraded-upstream fallback and its route
// log line. Never waits: health records are only tried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/destination.hpp"
#include "client/config/client_config.hpp"
#include "client/upstream/upstream_health.hpp"
#include "routing/route_query.hpp"
#include "routing/rule_set.hpp"

namespace vorn::client {

struct RouteOutcome {
  enum class Kind { Direct, Block, Tunnel };
  Kind kind = Kind::Direct;
  std::string upstream;  // Tunnel only

  static RouteOutcome direct() { return {Kind::Direct, {}}; }
  static RouteOutcome block() { return {Kind::Block, {}}; }
  static RouteOutcome tunnel(std::string id) { return {Kind::Tunnel, std::move(id)}; }
  friend bool operator==(const RouteOutcome&, const RouteOutcome&) = default;
};

// Finds an upstream's health record: the pool map. Absent id: no pool.
class HealthDirectory {
 public:
  virtual ~HealthDirectory() = default;
  virtual UpstreamHealth* health_for(const std::string& upstream_id) = 0;
  // The member of a fastest group that a new flow takes now; without
  // measurements, the first.
  virtual std::string choose_fastest(const std::vector<std::string>& members) { return members.front(); }
};

struct RouteRequest {
  base::Destination destination;
  std::uint16_t port = 0;
  std::optional<std::string> process_name;
  bool pinned = false;  // stays on its upstream even while it is degraded
};

// `pools` may be null (no pools: every tunnel reads healthy).
RouteOutcome decide_route(const routing::RuleSet& rules, const ClientConfig& config, HealthDirectory* pools,
                          const RouteRequest& request);

}  // namespace vorn::client
