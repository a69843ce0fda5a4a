// Which destinations direct egress serves and how: the IPv4 address classes
// it sorts targets into, which of them lie beyond the gateway, and the test a
// UDP datagram routed direct must pass to leave the machine directly.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/ip/address_v4.hpp>

#include "base/bytes.hpp"
#include "base/destination.hpp"
#include "platform/routes.hpp"

namespace vorn::client::direct {

// 10/8, 100.64/10, 172.16/12, 192.168/16.
bool is_private(const asio::ip::address_v4& address);
// 0.0.0.0, 127/8, 169.254/16, 224/4, 255.255.255.255.
bool is_local(const asio::ip::address_v4& address);
inline bool is_private_or_local(const asio::ip::address_v4& address) {
  return is_private(address) || is_local(address);
}
// The networks the machine reaches without the gateway: private ones (but
// not the shared 100.64/10, which lies beyond it) and the local ones but 0.0.0.0.
bool needs_no_route(const asio::ip::address_v4& address);
// Never sent anywhere: the unspecified, loopback, link-local, multicast and
// broadcast addresses (the adapter subnet's broadcast too) and the local
// discovery ports.
bool is_safe_direct_destination(const asio::ip::address_v4& address, std::uint16_t port);

// Whether a datagram routed direct may leave directly. `pinned`: the flow's
// program is a PlayLift one; `first_had_signature`: the flow's first
// datagram was a game handshake, which admits the rest of the flow too.
bool admits_direct_udp(const base::Destination& target, std::uint16_t port, base::ByteSpan payload, bool pinned,
                       bool first_had_signature = false);

// "private/local target" for a private or local IPv4 target, else "target".
const char* direct_drop_kind(const base::Destination& target);

}  // namespace vorn::client::direct
