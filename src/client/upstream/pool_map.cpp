#include "client/upstream/pool_map.hpp"

#include "client/upstream/open_fallback.hpp"

namespace vorn::client {
namespace {

// The dial's frame keeps its dialer, whoever else lets go of it meanwhile.
asio::awaitable<DialResult> dial_with(std::shared_ptr<const UpstreamDialer> dialer) {
  auto task = dialer->dial();
  co_return co_await std::move(task);
}

}  // namespace

PoolMap::PoolMap(std::shared_ptr<const ClientConfig> config, std::vector<std::shared_ptr<UpstreamPool>> pools)
    : config_(std::move(config)), pools_(std::move(pools)) {}

std::shared_ptr<PoolMap> PoolMap::build(std::shared_ptr<const ClientConfig> config, asio::any_io_executor executor,
                                        std::shared_ptr<dns::DnsLookup> lookup,
                                        std::function<asio::any_io_executor()> place) {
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
    pools.push_back(std::make_shared<UpstreamPool>(upstream, config, std::move(dial), base::system_clock(),
                                                   PoolTimings{}, std::move(udp_dial)));
  }
  return std::make_shared<PoolMap>(std::move(config), std::move(pools));
}

UpstreamPool* PoolMap::find(const std::string& upstream_id) const {
  for (const auto& pool : pools_) {
    if (pool->id() == upstream_id) return pool.get();
  }
  return nullptr;
}

asio::awaitable<TunnelOpenResult> PoolMap::open_with_fallback(std::string label, std::string upstream_id,
                                                              cloak::VflowRequest request) {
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
  UpstreamPool* pool = find(upstream_id);
  if (!pool) co_return base::fail(no_pool_text(label, upstream_id));
  auto task = pool->open_pooled_stream(std::move(label), std::move(request));
  co_return co_await std::move(task);
}

asio::awaitable<void> PoolMap::record_failure(std::string upstream_id) {
  if (UpstreamPool* pool = find(upstream_id)) pool->health().record_failure();
  co_return;
}

UpstreamHealth* PoolMap::health_for(const std::string& upstream_id) {
  UpstreamPool* pool = find(upstream_id);
  return pool ? &pool->health() : nullptr;
}

std::uint64_t PoolMap::warm_connections(const std::string& id) const {
  const UpstreamPool* pool = find(id);
  return pool ? pool->live_connections() : 0;
}

std::optional<std::string> PoolMap::try_last_error(const std::string& id) {
  UpstreamPool* pool = find(id);
  return pool ? pool->health().try_status_text() : std::nullopt;
}

}  // namespace vorn::client
