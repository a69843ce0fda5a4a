// The pool map: one UpstreamPool per configured upstream, in configuration
// order. It is what the rest of the client sees of the pools: tunnel streams
// for the inbound handlers, health records for the route decision, and the
// per-upstream state of the status report.
#pragma once

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "client/config/client_config.hpp"
#include "client/control/control_state.hpp"
#include "client/route/fastest_group.hpp"
#include "client/route/route_decision.hpp"
#include "client/upstream/tunnel_opener.hpp"
#include "client/upstream/upstream_pool.hpp"
#include "dns/dns_lookup.hpp"

namespace vorn::client {

// The fastest groups' thresholds as configured.
FastestSettings fastest_settings(const ClientConfig& config);

class PoolMap final : public TunnelOpener, public HealthDirectory, public UpstreamProbe {
 public:
  PoolMap(std::shared_ptr<const ClientConfig> config, std::vector<std::shared_ptr<UpstreamPool>> pools);

  // One pool per upstream, dialing over the network; no connection yet.
  // `place`, when set, picks the worker of each new connection.
  static std::shared_ptr<PoolMap> build(std::shared_ptr<const ClientConfig> config, asio::any_io_executor executor,
                                        std::shared_ptr<dns::DnsLookup> lookup,
                                        std::function<asio::any_io_executor()> place = {});

  UpstreamPool* find(const std::string& upstream_id) const;
  const std::vector<std::shared_ptr<UpstreamPool>>& pools() const { return pools_; }

  // TunnelOpener
  asio::awaitable<TunnelOpenResult> open_with_fallback(std::string label, std::string upstream_id,
                                                       cloak::VflowRequest request) override;
  asio::awaitable<TunnelOpenResult> open_dedicated_with_fallback(std::string label, std::string upstream_id,
                                                                 cloak::VflowRequest request) override;
  asio::awaitable<TunnelOpenResult> open_pooled(std::string label, std::string upstream_id,
                                                cloak::VflowRequest request) override;
  asio::awaitable<void> record_failure(std::string upstream_id) override;
  bool has_pool(const std::string& upstream_id) const override { return find(upstream_id) != nullptr; }

  // HealthDirectory
  UpstreamHealth* health_for(const std::string& upstream_id) override;
  std::string choose_fastest(const std::vector<std::string>& members) override;

  // A fastest group of these members; made at start-up, before any flow.
  void add_fastest_group(const std::vector<std::string>& members, FastestSettings settings);
  // Whether any fastest group excludes the upstream as of its last choice.
  bool excluded_by_group(const std::string& id) const;
  // Every upstream that some fastest group names, once each.
  std::vector<std::string> measured_upstreams() const;

  // UpstreamProbe
  std::uint64_t warm_connections(const std::string& id) const override;
  std::optional<std::string> try_last_error(const std::string& id) override;
  UpstreamMeasures measures(const std::string& id) override;

 private:
  std::shared_ptr<const ClientConfig> config_;
  std::vector<std::shared_ptr<UpstreamPool>> pools_;
  std::vector<std::unique_ptr<FastestGroup>> groups_;  // fixed once flows begin
};

}  // namespace vorn::client
