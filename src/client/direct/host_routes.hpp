// Host routes through the physical gateway, as owned objects: the split
// resolver pins real answers for direct names with them, so that other
// programs, whose sockets the client cannot tie to the physical link, reach
// those addresses past the adapter. Several holders may need the same route
// at once (two names with one address), so the table counts holders per
// route: the system route is added for the first and removed after the
// last, never from under another holder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/result.hpp"
#include "platform/routes.hpp"

namespace vorn::client::direct {

// What changes the system's routes; the platform's by default, a recorder in
// tests. Both block.
struct RouteInstaller {
  std::function<base::Status<platform::RouteError>(const platform::Ipv4Cidr&, asio::ip::address_v4)> add;
  std::function<void(const platform::Ipv4Cidr&, asio::ip::address_v4)> remove;

  static RouteInstaller system();
};

class HostRouteTable;

// One holder's claim on a route; releasing it (destruction) gives the route
// back, and the last holder's release removes it on the blocking pool.
class HostRoute {
 public:
  HostRoute() = default;
  HostRoute(HostRoute&& other) noexcept { swap(other); }
  HostRoute& operator=(HostRoute&& other) noexcept {
    HostRoute(std::move(other)).swap(*this);
    return *this;
  }
  HostRoute(const HostRoute&) = delete;
  HostRoute& operator=(const HostRoute&) = delete;
  ~HostRoute() { release(); }

  const platform::Ipv4Cidr& network() const { return network_; }
  asio::ip::address_v4 gateway() const { return gateway_; }
  explicit operator bool() const { return table_ != nullptr; }
  void release();

 private:
  friend class HostRouteTable;
  HostRoute(std::shared_ptr<HostRouteTable> table, platform::Ipv4Cidr network, asio::ip::address_v4 gateway)
      : table_(std::move(table)), network_(network), gateway_(gateway) {}
  void swap(HostRoute& other) noexcept {
    std::swap(table_, other.table_);
    std::swap(network_, other.network_);
    std::swap(gateway_, other.gateway_);
  }

  std::shared_ptr<HostRouteTable> table_;
  platform::Ipv4Cidr network_;
  asio::ip::address_v4 gateway_;
};

class HostRouteTable : public std::enable_shared_from_this<HostRouteTable> {
 public:
  // Removals run on `blocking`.
  static std::shared_ptr<HostRouteTable> make(asio::any_io_executor blocking,
                                              RouteInstaller installer = RouteInstaller::system());

  // Blocking: adds the system route unless a holder already has it. The
  // error is the route error's text.
  base::Result<HostRoute, platform::RouteError> install(const platform::Ipv4Cidr& network,
                                                        asio::ip::address_v4 gateway);
  // Routes set up with the adapter (the tunnel servers, bypass networks):
  // already in the system and removed with the adapter's routes, so no
  // holder here may remove them.
  void keep(const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway);

  // Removes every route still held; at the end of the process.
  void remove_all();

  // Routes this table has in the system now.
  std::size_t installed() const;

  HostRouteTable(asio::any_io_executor blocking, RouteInstaller installer)
      : blocking_(std::move(blocking)), installer_(std::move(installer)) {}

 private:
  friend class HostRoute;
  using Key = std::pair<std::uint64_t, std::uint32_t>;  // network and prefix length, gateway
  struct Entry {
    std::size_t holders = 0;
    bool kept = false;
    bool in_system = false;  // added here and not yet removed
  };
  static Key key_of(const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway);
  void release(const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway);
  void remove_if_unheld(const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway);

  asio::any_io_executor blocking_;
  RouteInstaller installer_;
  // Held while routes are added and removed, so one key's changes never
  // overlap and a removal cannot undo an addition that came after it.
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
};

}  // namespace vorn::client::direct
