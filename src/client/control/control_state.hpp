// What the control endpoint reads and writes of the running client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/config/client_config.hpp"
#include "client/upstream/upstream_quality.hpp"
#include "routing/route_action.hpp"

namespace vorn::client {

struct UpstreamMeasures {
  std::optional<QualitySummary> quality;
  std::vector<std::optional<double>> history;
  // The same from native UDP probes; empty history: not probed.
  std::optional<QualitySummary> udp_quality;
  std::vector<std::optional<double>> udp_history;
  bool excluded = false;      // by a fastest group, as of its last choice
  bool breaker_open = false;  // the circuit breaker
};

// Per-upstream state the status report shows, answered by the pool map.
// try_last_error never waits: a busy health record reads as no error.
class UpstreamProbe {
 public:
  virtual ~UpstreamProbe() = default;
  virtual std::uint64_t warm_connections(const std::string& id) const = 0;
  virtual std::optional<std::string> try_last_error(const std::string& id) = 0;
  // The path's measurements and traffic; a busy record reads as unmeasured.
  virtual UpstreamMeasures measures(const std::string& /*id*/) { return {}; }
};

struct ControlState {
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<std::atomic<bool>> active;
  routing::RouteAction default_action;
  std::shared_ptr<UpstreamProbe> upstreams;  // absent: no pools, so nothing warm and no errors
  std::shared_ptr<std::atomic<std::uint64_t>> playlift_unavailable;
  // Set while TUN mode carries traffic (from its loops' start to their
  // end); absent or clear, the client is a proxy only, whatever the
  // configuration asked for.
  std::shared_ptr<const std::atomic<bool>> tun_running;
};

}  // namespace vorn::client
