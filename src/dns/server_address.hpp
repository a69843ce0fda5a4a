// Turning an upstream's `server` text into socket addresses: IP literals
// directly, names through our own DNS lookup (IPv4 only, never the OS
// resolver). No caching here; pinning is the caller's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "dns/dns_lookup.hpp"

namespace vorn::dns {

struct ServerAddressError {
  std::string message;
};

using ServerAddresses = std::vector<base::SocketAddress>;
using ServerAddressResult = base::Result<ServerAddresses, ServerAddressError>;

inline constexpr std::uint16_t kDefaultServerPort = 443;
inline constexpr std::string_view kInvalidServerPort = "invalid server port";

struct ServerHostPort {
  std::string host;
  std::uint16_t port = kDefaultServerPort;
};

// Trims blanks and splits at the last ":" unless that is the first character
// or the host part holds another ":" (a bare IPv6 address keeps port 443).
base::Result<ServerHostPort, ServerAddressError> split_server_text(std::string_view server);

// A non-empty list of addresses for the server text, repeats dropped.
asio::awaitable<ServerAddressResult> resolve_server_address(std::string server, DnsLookup& lookup);

// The pinned addresses when there are any, else a fresh resolution whose
// errors name the configured server text.
asio::awaitable<ServerAddressResult> upstream_addresses(std::string server, ServerAddresses pinned, DnsLookup& lookup);

// The start-up resolution of one upstream: the addresses to pin, or the
// warning line that explains why there are none.
struct BootstrapOutcome {
  ServerAddresses pinned;
  std::optional<std::string> warning;
};
asio::awaitable<BootstrapOutcome> bootstrap_server(std::string id, std::string server, DnsLookup& lookup);

// "upstream `{id}` pinned to [a:p, b:p]".
std::string pinned_line(std::string_view id, const ServerAddresses& addresses);

}  // namespace vorn::dns
