// Routes of direct UDP, shared between flows: one route per destination
// network and gateway, kept while any flow holds it and for a linger time
// after the last request for it, so short flows to one server do not run
// route commands again and again.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "client/direct/host_routes.hpp"

namespace vorn::client::direct {

inline constexpr std::chrono::seconds kDirectRouteLinger{120};

class SharedHostRoute {
 public:
  explicit SharedHostRoute(HostRoute route) : route_(std::move(route)) {}

  const HostRoute& route() const { return route_; }
  base::Clock::time_point linger_until() const {
    std::lock_guard lock(mu_);
    return linger_until_;
  }
  void extend(base::Clock::time_point until) {
    std::lock_guard lock(mu_);
    linger_until_ = until;
  }

 private:
  HostRoute route_;
  mutable std::mutex mu_;
  base::Clock::time_point linger_until_{};
};

class DirectRouteCache : public std::enable_shared_from_this<DirectRouteCache> {
 public:
  DirectRouteCache(std::shared_ptr<HostRouteTable> table,
                   std::chrono::steady_clock::duration linger = kDirectRouteLinger)
      : table_(std::move(table)), linger_(linger) {}

  // The route `address` needs (none for networks reached without the
  // gateway), extended for another linger time. Errors: "direct UDP public
  // egress requires a physical gateway", or the route error's text.
  asio::awaitable<base::Result<std::shared_ptr<SharedHostRoute>, std::string>> ensure(
      asio::ip::address_v4 address, std::optional<asio::ip::address_v4> gateway);

  // Entries whose route is still alive.
  std::size_t live() const;

 private:
  using Key = std::pair<std::string, std::uint32_t>;  // network text, gateway

  std::shared_ptr<HostRouteTable> table_;
  std::chrono::steady_clock::duration linger_;
  mutable std::mutex mu_;
  std::map<Key, std::weak_ptr<SharedHostRoute>> entries_;
};

}  // namespace vorn::client::direct
