#include "client/direct/host_routes.hpp"

#include <asio/post.hpp>

namespace vorn::client::direct {

RouteInstaller RouteInstaller::system() {
  return RouteInstaller{
      [](const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway) {
        return platform::add_host_route(network, gateway);
      },
      [](const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway) {
        platform::delete_host_route(network, gateway);
      },
  };
}

void HostRoute::release() {
  if (!table_) return;
  std::shared_ptr<HostRouteTable> table = std::move(table_);
  table_.reset();
  table->release(network_, gateway_);
}

std::shared_ptr<HostRouteTable> HostRouteTable::make(asio::any_io_executor blocking, RouteInstaller installer) {
  return std::make_shared<HostRouteTable>(std::move(blocking), std::move(installer));
}

HostRouteTable::Key HostRouteTable::key_of(const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  return {(std::uint64_t{network.address.to_uint()} << 8) | network.prefix_length, gateway.to_uint()};
}

base::Result<HostRoute, platform::RouteError> HostRouteTable::install(const platform::Ipv4Cidr& network,
                                                                      asio::ip::address_v4 gateway) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[key_of(network, gateway)];
  if (!entry.in_system && !entry.kept) {
    auto added = installer_.add(network, gateway);
    if (!added) {
      if (entry.holders == 0) entries_.erase(key_of(network, gateway));
      return base::fail(std::move(added).error());
    }
    entry.in_system = true;
  }
  ++entry.holders;
  return HostRoute(shared_from_this(), network, gateway);
}

void HostRouteTable::keep(const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  std::lock_guard lock(mu_);
  entries_[key_of(network, gateway)].kept = true;
}

void HostRouteTable::release(const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key_of(network, gateway));
    if (it == entries_.end() || it->second.holders == 0) return;
    if (--it->second.holders > 0 || it->second.kept) return;
  }
  // Route commands block; a new holder may come before this runs, and then
  // the route stays.
  asio::post(blocking_, [self = shared_from_this(), network, gateway] { self->remove_if_unheld(network, gateway); });
}

void HostRouteTable::remove_if_unheld(const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key_of(network, gateway));
  if (it == entries_.end() || it->second.holders > 0 || it->second.kept) return;
  if (it->second.in_system) installer_.remove(network, gateway);
  entries_.erase(it);
}

void HostRouteTable::remove_all() {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.in_system) {
      ++it;
      continue;
    }
    const platform::Ipv4Cidr network{asio::ip::address_v4(static_cast<std::uint32_t>(it->first.first >> 8)),
                                     static_cast<unsigned>(it->first.first & 0xFF)};
    installer_.remove(network, asio::ip::address_v4(it->first.second));
    it = entries_.erase(it);
  }
}

std::size_t HostRouteTable::installed() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, entry] : entries_) n += entry.in_system ? 1 : 0;
  return n;
}

}  // namespace vorn::client::direct
