// Direct egress while TUN mode runs: what a flow routed direct needs to
// leave through the physical network instead of the adapter. Its sockets
// are tied to the physical interface one by one (platform/physical_link),
// so no route of the machine changes and traffic of the same destination
// that the rules tunnel keeps going into the adapter. Names are resolved by
// a small DNS client of its own, or by the split resolver's direct lookup.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/destination.hpp"
#include "base/failure.hpp"
#include "base/result.hpp"

namespace vorn::dns {
class DnsLookup;
}

namespace vorn::client::direct {

struct DirectEgress {
  asio::any_io_executor blocking;
  // The physical gateway found at TUN start; without it nothing public
  // leaves directly.
  std::optional<asio::ip::address_v4> gateway;
  // The direct DNS client's servers, in order.
  std::vector<asio::ip::udp::endpoint> dns_servers;
  // Names of direct UDP targets: the split resolver's direct lookup.
  std::shared_ptr<dns::DnsLookup> name_lookup;
};

struct DirectTcpConnection {
  asio::ip::tcp::socket socket;
};

// Whether a direct socket may send to `address`: a public one needs the
// physical gateway ("direct UDP public egress requires a physical gateway").
base::Status<std::string> check_direct_udp_reach(const DirectEgress& egress, asio::ip::address_v4 address);

// Connects to one IPv4 address from a socket tied to the physical link.
asio::awaitable<base::Result<DirectTcpConnection, base::Failure>> connect_direct_tcp(const DirectEgress& egress,
                                                                                     asio::ip::tcp::endpoint endpoint);

// An address connects at once; a name is resolved by the direct DNS client
// and its addresses tried in answer order until one connects (the last
// error otherwise, "no addresses resolved" for none).
asio::awaitable<base::Result<DirectTcpConnection, base::Failure>> dial_direct_tcp(const DirectEgress& egress,
                                                                                  const base::Destination& target,
                                                                                  std::uint16_t port);

// One IPv4 address for a direct UDP target: an address is itself, a name
// the first A record of the direct lookup.
asio::awaitable<base::Result<asio::ip::address_v4, std::string>> resolve_direct_udp_target(
    const DirectEgress& egress, const base::Destination& target);

}  // namespace vorn::client::direct
