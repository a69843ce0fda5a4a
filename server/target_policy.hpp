// Which resolved target addresses a user may reach: by default neither the
// server's own loopback nor private networks (its masquerade origin, admin
// ports, the host's LAN), unless the configuration allows them. Checked
// after name resolution, so a name that resolves there is refused too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "server/server_config.hpp"

namespace vorn::server {

enum class TargetScope : std::uint8_t { Public, Private, Loopback };

// Loopback: 127/8, ::1, and the unspecified 0.0.0.0/8 and :: (a connect to
// them reaches this host). Private: 10/8, 172.16/12, 192.168/16, the shared
// 100.64/10, link-local 169.254/16 and fe80::/10, unique-local fc00::/7,
// multicast, 240/4 and the broadcast address. IPv4-mapped and NAT64
// (64:ff9b::/96) addresses are judged by their IPv4 address.
TargetScope target_scope(const asio::ip::address& address);

// Removes the addresses the configuration does not allow; when none is left,
// the text of the refusal (the first refused address and the setting that
// would allow it).
std::optional<std::string> keep_allowed_targets(std::vector<asio::ip::address>& addresses, const ServerConfig& config);

}  // namespace vorn::server
