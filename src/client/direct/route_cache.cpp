#include "client/direct/route_cache.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/use_tuple.hpp"
#include "client/direct/direct_policy.hpp"

namespace vorn::client::direct {
namespace {

// Holds one reference until the route's linger deadline has passed without
// being moved again.
asio::awaitable<void> linger(std::shared_ptr<SharedHostRoute> route) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto until = route->linger_until();
    timer.expires_at(until);
    co_await timer.async_wait(base::use_tuple);
    if (route->linger_until() <= until) co_return;
  }
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<SharedHostRoute>, std::string>> DirectRouteCache::ensure(
    asio::ip::address_v4 address, std::optional<asio::ip::address_v4> gateway) {
  if (needs_no_route(address)) co_return std::shared_ptr<SharedHostRoute>();
  if (!gateway) co_return base::fail(std::string("direct UDP public egress requires a physical gateway"));
  const platform::Ipv4Cidr network = route_network_for(address);
  const Key key{network.text(), gateway->to_uint()};

  std::shared_ptr<SharedHostRoute> route;
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = entries_.find(key); it != entries_.end()) route = it->second.lock();
  }
  if (!route) {
    // The table adds the system route once however many requests race here.
    auto installed = co_await table_->install_async(network, *gateway);
    if (!installed) co_return base::fail(std::move(installed).error().text);
    route = std::make_shared<SharedHostRoute>(std::move(installed).value());
    std::lock_guard lock(mu_);
    entries_[key] = route;
  }
  route->extend(std::chrono::steady_clock::now() + linger_);
  asio::co_spawn(co_await asio::this_coro::executor, linger(route), asio::detached);
  co_return route;
}

std::size_t DirectRouteCache::live() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, route] : entries_) n += route.expired() ? 0 : 1;
  return n;
}

}  // namespace vorn::client::direct
