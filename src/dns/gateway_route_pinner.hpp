// GatewayRoutePinner: the route-pinning hook of split-direct real DNS. Each
// real IPv4 answer gets a /32 route via the physical gateway; the routes it
// installed are held (and so kept) until the pinner is discarded. Running
// the route command itself is the installer's job (platform layer).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/result.hpp"
#include "dns/route_pinner.hpp"
#include "dns/line_sink.hpp"

namespace vorn::dns {

// Installs a host route for `address` via `gateway`, blocking while the
// command runs. The returned handle removes the route when released.
using HostRouteInstaller = std::function<base::Result<std::shared_ptr<void>, std::string>(
    const asio::ip::address_v4& address, const asio::ip::address_v4& gateway)>;

class GatewayRoutePinner final : public RoutePinner {
 public:
  // `blocking` runs the installer (route commands must not stall the I/O
  // threads); failures go to `err` (stderr by default).
  GatewayRoutePinner(asio::any_io_executor blocking, asio::ip::address_v4 gateway, HostRouteInstaller install,
                     LineSink err = {});

  asio::awaitable<void> pin(std::vector<asio::ip::address_v4> addresses) override;

  std::size_t installed_count() const;

  // Runs the installer for each address; on the blocking pool only.
  void pin_blocking(const std::vector<asio::ip::address_v4>& addresses);

 private:
  asio::any_io_executor blocking_;
  asio::ip::address_v4 gateway_;
  HostRouteInstaller install_;
  LineSink err_;
  // Held while route commands run, so pinning is serialised.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<void>> routes_;
};

// "vorn-dns: split-direct real DNS will pin host routes via {gateway}".
std::string pinning_announcement(const asio::ip::address_v4& gateway);

}  // namespace vorn::dns
