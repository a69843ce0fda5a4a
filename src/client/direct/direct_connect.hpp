// Direct outbound connections: a local proxy flow routed "direct" is
// connected from this machine (IPv4 only) and relayed byte for byte, with
// half-close, counting what it carries in the transport counters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/destination.hpp"
#include "base/result.hpp"

namespace vorn::client {

inline constexpr std::string_view kIpv6DirectDisabled = "IPv6 direct target is disabled in VORN IPv4-only mode";
inline constexpr std::string_view kNoIpv4Resolved = "no IPv4 addresses resolved";

// Error values of this path are their display texts.
using DirectStatus = base::Status<std::string>;

// Tries each IPv4 endpoint in order (others are skipped); the first connect
// wins, else the last connect error, else kNoIpv4Resolved. TCP_NODELAY is set
// on the winner.
asio::awaitable<base::Result<asio::ip::tcp::socket, std::string>> connect_first_ipv4(
    const std::vector<asio::ip::tcp::endpoint>& endpoints);

// Connects to target:port (names through the OS resolver, run on
// `blocking`), writes `pending` first, relays until both directions end, and
// closes both sockets. Must run on the connection's strand.
asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor blocking, const base::Destination& target,
                                             std::uint16_t port, asio::ip::tcp::socket& app, base::Bytes pending);

// The relay alone: both directions at once with 8192-byte buffers; an end of
// stream on one side shuts down sending on the other. An error in either
// direction ends the relay at once (and nothing is counted).
asio::awaitable<DirectStatus> relay_direct(asio::ip::tcp::socket& app, asio::ip::tcp::socket& dest);

}  // namespace vorn::client
