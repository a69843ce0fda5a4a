// The small DNS client of TUN mode's direct egress: A lookups for direct TCP
// names, sent to public servers from sockets tied to the physical link (the
// half-default routes would otherwise send them into the adapter). One server at a time, one datagram each; blocking,
// so it runs on the blocking pool. It does not retry, cache or follow CNAMEs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace vorn::client::direct {

struct DirectDnsError {
  // InvalidData: a reply that cannot be used; InvalidInput: a name or server
  // we cannot ask about or ask; NotFound: no A record; Io: routes and sockets.
  enum class Kind { InvalidData, InvalidInput, NotFound, Io };
  Kind kind;
  std::string text;
};

// A recursive query for the A record of `name` (trailing dots dropped; every
// label 1 to 63 bytes, else "invalid DNS label").
base::Result<base::Bytes, DirectDnsError> build_direct_query(std::string_view name, std::uint16_t id);

// The IPv4 addresses of the A/IN records of a reply to `query`, in answer
// order. The reply must carry `id`, be a response and repeat the question of
// `query` (name case-insensitively), else "mismatched DNS response".
base::Result<std::vector<asio::ip::address_v4>, DirectDnsError> parse_direct_response(base::ByteSpan response,
                                                                                      std::uint16_t id,
                                                                                      base::ByteSpan query);

// A held host route for one server's exchange: the route is removed when the
// holder is destroyed.
using RouteHolder = std::shared_ptr<void>;
// Installs the host route "{server}/32"; the route error's text on failure.
// None: the exchange needs no route (its socket is tied to the physical link).
using InstallServerRoute = std::function<base::Result<RouteHolder, std::string>(asio::ip::address_v4 server)>;

inline constexpr std::chrono::milliseconds kDirectDnsTimeout{2000};

// The built-in servers, in the order they are asked.
std::vector<asio::ip::udp::endpoint> default_direct_dns_servers();
// The servers direct names are asked at: `[dns].upstream_direct` when it is
// set and parses, the built-in ones only otherwise.
std::vector<asio::ip::udp::endpoint> direct_dns_servers(const std::optional<std::string>& upstream_direct);

// Asks each server in turn until one gives at least one A record; the last
// server's error when none did. Each exchange holds its server's host route
// only while it runs and waits at most `timeout` for sending and for the reply.
base::Result<std::vector<asio::ip::address_v4>, DirectDnsError> resolve_direct_a(
    std::string_view name, const std::vector<asio::ip::udp::endpoint>& servers, const InstallServerRoute& install_route,
    std::chrono::milliseconds timeout = kDirectDnsTimeout);

}  // namespace vorn::client::direct
