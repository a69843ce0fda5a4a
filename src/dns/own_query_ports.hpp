// The local ports of the resolver's own upstream queries while they run. A
// query the adapter captures from one of them is ours, and answering it
// with the resolver would ask the same server again, without end.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vorn::dns {

class OwnQueryPorts {
 public:
  void add(std::uint16_t port);
  void remove(std::uint16_t port);
  bool contains(std::uint16_t port) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint16_t, unsigned> ports_;  // port -> sockets on it
};

// The process's one registry.
OwnQueryPorts& own_query_ports();

// Registers a port for its scope (0: nothing).
class OwnQueryPort {
 public:
  explicit OwnQueryPort(std::uint16_t port) : port_(port) {
    if (port_) own_query_ports().add(port_);
  }
  ~OwnQueryPort() {
    if (port_) own_query_ports().remove(port_);
  }
  OwnQueryPort(const OwnQueryPort&) = delete;
  OwnQueryPort& operator=(const OwnQueryPort&) = delete;

 private:
  std::uint16_t port_;
};

}  // namespace vorn::dns
