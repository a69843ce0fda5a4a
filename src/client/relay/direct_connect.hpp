// Direct outbound connections: a local proxy flow routed "direct" is
// connected from this machine (IPv4 only) and relayed byte for byte, with
// half-close, counting what it carries in the transport counters. The
// application's side is any RelayStream; tcp::socket is built in
// direct_connect.cpp, other kinds include direct_connect_body.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/failure.hpp"
#include "base/destination.hpp"
#include "base/result.hpp"
#include "client/relay/relay_status.hpp"
#include "client/relay/relay_stream.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::client {

inline constexpr std::string_view kIpv6DirectDisabled = "IPv6 direct target is disabled in VORN IPv4-only mode";
inline constexpr std::string_view kNoIpv4Resolved = "no IPv4 addresses resolved";

// Tries each IPv4 endpoint in order (others are skipped); the first connect
// wins, else the last connect error, else kNoIpv4Resolved. TCP_NODELAY is set
// on the winner.
asio::awaitable<base::Result<asio::ip::tcp::socket, base::Failure>> connect_first_ipv4(
    const std::vector<asio::ip::tcp::endpoint>& endpoints);

// Connects to target:port (names through the OS resolver, run on
// `blocking`) and writes `pending` to it, counted as sent.
asio::awaitable<base::Result<asio::ip::tcp::socket, base::Failure>> dial_direct(asio::any_io_executor blocking,
                                                                                const base::Destination& target,
                                                                                std::uint16_t port,
                                                                                base::Bytes pending);

// dial_direct, then relays until both directions end, and closes both
// sides. Must run on the connection's strand.
template <RelayStream AppStream>
asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor blocking, const base::Destination& target,
                                             std::uint16_t port, AppStream& app, base::Bytes pending);

// The relay alone: both directions at once, each through an 8192-byte
// buffer or, between two sockets on Linux and once a read fills that buffer,
// through a 64 KiB pipe in the kernel; an end of stream on one side shuts
// down sending on the other. An error in either direction (a reset, a
// failed write) ends the relay at once and resets both sides, so a peer's
// abort reaches the other as an abort (and nothing is counted).
template <RelayStream AppStream, RelayStream DestStream>
asio::awaitable<DirectStatus> relay_direct(AppStream& app, DestStream& dest);

extern template asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor, const base::Destination&,
                                                             std::uint16_t, asio::ip::tcp::socket&, base::Bytes);
extern template asio::awaitable<DirectStatus> relay_direct(asio::ip::tcp::socket&, asio::ip::tcp::socket&);

}  // namespace vorn::client
