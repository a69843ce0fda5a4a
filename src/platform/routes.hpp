// The system routes of TUN mode: the adapter's address and DNS, two
// half-default IPv4 routes into the adapter, host routes that keep the
// tunnel's servers and the bypass networks on the physical gateway, and an
// IPv6 blackhole so applications fall back to IPv4. Every call blocks (each
// step may start a process or wait for the system): run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/result.hpp"

namespace vorn::platform {

struct RouteRequest {
  std::string adapter_name;
  // Windows: the adapter's interface LUID as its driver reports it; zero
  // makes the set-up look the adapter up by name.
  std::uint64_t adapter_luid = 0;
  // The adapter's IPv4 MTU, so the system cuts what it sends to the size
  // the stack works with; zero leaves the system's.
  unsigned mtu = 0;
  asio::ip::address_v4 tun_address;
  unsigned tun_prefix_length = 24;
  asio::ip::address_v4 gateway;
  // Only IPv4 ones get a host route.
  std::vector<asio::ip::address> upstreams;
  // IPv4 CIDR texts, address/prefix length.
  std::vector<std::string> bypass_routes;
  // Only the first two reach the adapter.
  std::vector<asio::ip::address> dns_servers;
};

// One route as added, kept for its removal. `gateway` is "0.0.0.0" for a
// route on the adapter itself, which then names its `interface`.
struct AppliedRoute {
  std::string prefix;  // CIDR form
  std::string gateway;
  std::optional<std::string> interface;
  // Windows: the LUID of the interface the route was added on.
  std::uint64_t interface_luid = 0;

  bool operator==(const AppliedRoute&) const = default;
};

struct AppliedRoutes {
  std::vector<AppliedRoute> routes;  // in the order they were added
  bool ipv6_blackhole = false;
  // Linux: the rule that keeps what the adapter's address sends on the
  // adapter (the system picks routes by destination alone).
  std::optional<asio::ip::address_v4> source_rule;
};

enum class RouteErrorKind {
  ToolMissing,     // "{tool} not found in PATH"
  CommandFailed,   // "command failed (exit {code}): {command line}"
  AdapterMissing,  // "io: TUN adapter `{name}` did not appear in the ... interface list"
  Io,              // "io: {operating-system error}"
  Invalid,         // a request that cannot be applied: a bad CIDR, no DNS server
};

struct RouteError {
  RouteErrorKind kind;
  std::string text;
};

// The physical default gateway, or none.
std::optional<asio::ip::address_v4> discover_gateway();

// Applies `request`. A bypass CIDR that does not parse, or no DNS server,
// fails with `Invalid` before anything is changed.
base::Result<AppliedRoutes, RouteError> apply_routes(const RouteRequest& request);

// Removes what `applied` recorded, in recording order; best effort, ignores
// every failure. Leaves `applied` empty.
void remove_routes(AppliedRoutes& applied);

// At process start: removes half-default routes an earlier run left behind
// for `tun_address` (it ended without removing them). Best effort.
void clean_stale_routes(asio::ip::address_v4 tun_address, std::string_view adapter_name);

// An IPv4 network in CIDR form.
struct Ipv4Cidr {
  asio::ip::address_v4 address;
  unsigned prefix_length = 0;

  std::string text() const { return address.to_string() + "/" + std::to_string(prefix_length); }
  bool operator==(const Ipv4Cidr&) const = default;
};

// One route to `network` through the physical `gateway`, metric 1: more
// specific than the half-defaults, so what goes there leaves on the physical
// network. Direct egress adds these while TUN mode runs.
base::Status<RouteError> add_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway);
// Best effort: a failure is ignored.
void delete_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway);

// "CIDR `{text}` is missing `/prefix`", "CIDR `{text}` has invalid prefix
// length" (not a number) or "... has invalid prefix length {n} (max 32)".
// A bad address, or an IPv6 one, gives "CIDR `{text}` has invalid address";
// a '+' before the length, which the rule set's networks take, is refused.
base::Result<Ipv4Cidr, std::string> parse_ipv4_cidr(std::string_view text);

// The netmask of a prefix length in dotted form: "0.0.0.0" for 0.
std::string dotted_mask(unsigned prefix_length);

}  // namespace vorn::platform
