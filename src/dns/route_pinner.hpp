// RoutePinner: installs /32 host routes via the physical gateway for real
// addresses handed to direct names, so their traffic bypasses the tunnel.
// The route commands live in the platform layer; this is the seam.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

namespace vorn::dns {

class RoutePinner {
 public:
  virtual ~RoutePinner() = default;
  // Pins every address (failures are reported by the pinner and do not
  // change the DNS answer); returns once all were tried.
  virtual asio::awaitable<void> pin(std::vector<asio::ip::address_v4> addresses) = 0;
};

}  // namespace vorn::dns
