#include "client/upstream/pool_map.hpp"

#include <algorithm>

#include "client/upstream/open_fallback.hpp"

namespace vorn::client {
namespace {

// The members of every fastest group the routing section names.
std::vector<std::vector<std::string>> fastest_groups(const ClientConfig& config) {
  std::vector<std::vector<std::string>> groups;
  if (!config.routing) return groups;
  auto note = [&](const routing::ActionConfig& a) {
    if (a.kind == "fastest" && !a.upstreams.empty()) groups.push_back(a.upstreams);
  };
  note(config.routing->default_action);
  for (const auto& rule : config.routing->rules) note(rule.action);
  return groups;
}

// The dial's frame keeps its dialer, whoever else lets go of it meanwhile.
asio::awaitable<DialResult> dial_with(std::shared_ptr<const UpstreamDialer> dialer) {
  auto task = dialer->dial();
  co_return co_await std::move(task);
}

}  // namespace

FastestSettings fastest_settings(const ClientConfig& config) {
  FastestSettings s;
  s.switch_margin_ms = static_cast<double>(config.fastest_switch_margin_ms);
  s.switch_after = std::chrono::milliseconds(config.fastest_switch_after_ms);
  s.exclude_slower_ms = static_cast<double>(config.fastest_exclude_slower_ms);
  s.exclude_slower_pct = static_cast<double>(config.fastest_exclude_slower_pct);
  s.exclude_loss_points = static_cast<double>(config.fastest_exclude_loss_points);
  s.silent_after = std::chrono::milliseconds(config.fastest_silent_ms);
  return s;
}

PoolMap::PoolMap(std::shared_ptr<const ClientConfig> config, std::vector<std::shared_ptr<UpstreamPool>> pools)
    : config_(std::move(config)), pools_(std::move(pools)) {}

std::shared_ptr<PoolMap> PoolMap::build(std::shared_ptr<const ClientConfig> config, asio::any_io_executor executor,
                                        std::shared_ptr<dns::DnsLookup> lookup,
                                        std::function<asio::any_io_executor()> place) {
  const auto groups = fastest_groups(*config);
  const auto measured = [&](const std::string& id) {
    for (const auto& g : groups) {
      if (std::find(g.begin(), g.end(), id) != g.end()) return true;
    }
    return false;
  };
  std::vector<std::shared_ptr<UpstreamPool>> pools;
  pools.reserve(config->upstreams.size());
  for (const auto& upstream : config->upstreams) {
    auto dialer = std::make_shared<UpstreamDialer>(upstream, config, lookup, executor);
    dialer->place_connections(place);
    auto udp_dialer = std::make_shared<UpstreamDialer>(upstream, config, lookup, executor);
    udp_dialer->place_connections(place);
    udp_dialer->limit_streams(UpstreamPool::kUdpAssociationsPerConn);
    UpstreamPool::DialFunction dial = [dialer] { return dial_with(dialer); };
    UpstreamPool::DialFunction udp_dial = [udp_dialer] { return dial_with(udp_dialer); };
    auto pool = std::make_shared<UpstreamPool>(upstream, config, std::move(dial), base::system_clock(), PoolTimings{},
                                               std::move(udp_dial));
    // Every connection's heartbeat feeds the quality record; an upstream in
    // a fastest group is pinged more often (measure_upstreams).
    const std::chrono::milliseconds every(measured(upstream.id) ? config->quality_ping_interval_ms : 0);
    dialer->measure_into(pool->shared_quality(), every);
    udp_dialer->measure_into(pool->shared_quality(), every);
    pools.push_back(std::move(pool));
  }
  auto map = std::make_shared<PoolMap>(config, std::move(pools));
  for (const auto& g : groups) map->add_fastest_group(g, fastest_settings(*config));
  return map;
}

// Scans in order, so the first pool wins if an id occurs twice. The returned pointer does not own
// the pool and relies on the map keeping it.
UpstreamPool* PoolMap::find(const std::string& upstream_id) const {
  for (const auto& pool : pools_) {
    if (pool->id() == upstream_id) return pool.get();
  }
  return nullptr;
}

asio::awaitable<TunnelOpenResult> PoolMap::open_with_fallback(std::string label, std::string upstream_id,
                                                              cloak::VflowRequest request) {
  // The routine holds a reference to this map across its suspensions, so the map must outlive the
  // open.
  auto task = open_on_upstream_or_fallback(*this, config_->fallback_upstream, OpenKind::Pooled, std::move(label),
                                           std::move(upstream_id), std::move(request));
  co_return co_await std::move(task);
}

asio::awaitable<TunnelOpenResult> PoolMap::open_dedicated_with_fallback(std::string label, std::string upstream_id,
                                                                        cloak::VflowRequest request) {
  auto task = open_on_upstream_or_fallback(*this, config_->fallback_upstream, OpenKind::Dedicated, std::move(label),
                                           std::move(upstream_id), std::move(request));
  co_return co_await std::move(task);
}

asio::awaitable<TunnelOpenResult> PoolMap::open_pooled(std::string label, std::string upstream_id,
                                                       cloak::VflowRequest request) {
  // There is no fall-over here: what this pool answers is final.
  UpstreamPool* pool = find(upstream_id);
  if (!pool) co_return base::fail(no_pool_text(label, upstream_id));
  auto task = pool->open_pooled_stream(std::move(label), std::move(request));
  co_return co_await std::move(task);
}

asio::awaitable<void> PoolMap::record_failure(std::string upstream_id) {
  // Runs only once the returned awaitable is awaited, and then without suspending. An unknown id
  // is ignored.
  if (UpstreamPool* pool = find(upstream_id)) pool->health().record_failure();
  co_return;
}

void PoolMap::add_fastest_group(const std::vector<std::string>& members, FastestSettings settings) {
  for (const auto& g : groups_) {
    if (g->members() == members) return;
  }
  groups_.push_back(std::make_unique<FastestGroup>(members, settings, base::system_clock()));
}

std::string PoolMap::choose_fastest(const std::vector<std::string>& members) {
  FastestGroup* group = nullptr;
  for (const auto& g : groups_) {
    if (g->members() == members) group = g.get();
  }
  if (!group) return members.front();
  std::vector<MemberReading> readings;
  readings.reserve(members.size());
  for (const auto& id : members) {
    MemberReading r;
    if (UpstreamPool* pool = find(id)) {
      r.quality = pool->quality().try_summary();
      r.breaker_open = pool->health().check_degraded();
    }
    readings.push_back(std::move(r));
  }
  return group->choose(readings);
}

bool PoolMap::excluded_by_group(const std::string& id) const {
  for (const auto& g : groups_) {
    if (g->excluded(id)) return true;
  }
  return false;
}

std::vector<std::string> PoolMap::measured_upstreams() const {
  std::vector<std::string> ids;
  for (const auto& g : groups_) {
    for (const auto& id : g->members()) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

UpstreamHealth* PoolMap::health_for(const std::string& upstream_id) {
  UpstreamPool* pool = find(upstream_id);
  return pool ? &pool->health() : nullptr;
}

std::uint64_t PoolMap::warm_connections(const std::string& id) const {
  const UpstreamPool* pool = find(id);
  // Zero can mean an unknown upstream as well as one with no live connection.
  return pool ? pool->live_connections() : 0;
}

UpstreamMeasures PoolMap::measures(const std::string& id) {
  UpstreamMeasures m;
  UpstreamPool* pool = find(id);
  if (!pool) return m;
  m.quality = pool->quality().try_summary();
  m.history = pool->quality().try_history();
  m.udp_quality = pool->udp_quality().try_summary();
  m.udp_history = pool->udp_quality().try_history();
  m.excluded = excluded_by_group(id);
  m.breaker_open = pool->health().check_degraded();
  return m;
}

std::optional<std::string> PoolMap::try_last_error(const std::string& id) {
  UpstreamPool* pool = find(id);
  return pool ? pool->health().try_status_text() : std::nullopt;
}

}  // namespace vorn::client
