// The physical link of TUN mode: while the adapter's half-default routes
// take the machine's traffic, the client's own sockets that must leave
// directly (resolver upstreams, direct egress) are tied to the physical
// interface one by one instead of moving the machine's routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

namespace vorn::platform {

struct PhysicalLink {
  unsigned index = 0;    // the physical interface's index
  std::string name;      // and its name
  unsigned adapter = 0;  // the TUN adapter's index, 0 when unknown
};

// The interface that reaches `gateway` and the adapter called
// `adapter_name`; none when the gateway is reached through no interface.
// Blocking.
std::optional<PhysicalLink> find_physical_link(asio::ip::address_v4 gateway, const std::string& adapter_name);

// The link the client's sockets are tied to from now on; none outside TUN
// mode (sockets are then left as they are).
void use_physical_link(std::optional<PhysicalLink> link);
std::optional<PhysicalLink> physical_link();

// Ties a socket that is about to send to `destination` to the physical
// link when the adapter would otherwise take what it sends (Linux
// SO_BINDTODEVICE, Windows IP_UNICAST_IF); loopback and networks other
// interfaces reach are left alone, and so is IPv6 (the adapter carries
// none). Call it before connect or the first send.
std::error_code leave_by_physical_link(std::uintptr_t native_socket, const asio::ip::address& destination);

template <typename Socket>
std::error_code leave_by_physical_link(Socket& socket, const asio::ip::address& destination) {
  return leave_by_physical_link(static_cast<std::uintptr_t>(socket.native_handle()), destination);
}

}  // namespace vorn::platform
