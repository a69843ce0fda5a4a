#include "dns/own_query_ports.hpp"

namespace vorn::dns {

void OwnQueryPorts::add(std::uint16_t port) {
  std::lock_guard lock(mu_);
  ++ports_[port];
}

void OwnQueryPorts::remove(std::uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = ports_.find(port);
  if (it != ports_.end() && --it->second == 0) ports_.erase(it);
}

bool OwnQueryPorts::contains(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  return ports_.count(port) != 0;
}

OwnQueryPorts& own_query_ports() {
  static OwnQueryPorts ports;
  return ports;
}

}  // namespace vorn::dns
