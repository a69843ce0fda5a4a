// The route steps over the IP Helper seam: platform/routes.hpp's functions
// run them with the system's operations and command runner, tests with
// recording ones. The command runner only serves the fallbacks for calls a
// system lacks (the adapter's DNS before Windows 10 2004, the network
// category without the network list manager).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <asio/ip/address_v4.hpp>

#include "base/result.hpp"
#include "platform/routes.hpp"
#include "platform/windows/command_runner.hpp"
#include "platform/windows/route_journal.hpp"
#include "platform/windows/route_operations.hpp"

namespace vorn::platform::windows_routes {

// The adapter search: attempts, and the wait after each miss.
inline constexpr int kAdapterSearchAttempts = 75;
inline constexpr std::chrono::milliseconds kAdapterSearchInterval{200};
// Windows makes the adapter's network a moment after the adapter appears.
inline constexpr int kCategoryAttempts = 10;
inline constexpr std::chrono::milliseconds kCategoryInterval{200};
// Every route the client adds has this metric (on top of the interface's).
inline constexpr ULONG kRouteMetric = 1;
// The loopback pseudo-interface: what is routed there is dropped.
inline constexpr NET_IFINDEX kLoopbackIndex = 1;

// The rows the client adds: `prefix` through `next_hop` on the interface
// `luid` (or, for a zero LUID, the interface `index`), metric 1, a static
// route of the administrator's (MIB_IPPROTO_NETMGMT).
MIB_IPFORWARD_ROW2 ipv4_route_row(const Ipv4Cidr& prefix, asio::ip::address_v4 next_hop, NET_LUID luid);
MIB_IPFORWARD_ROW2 ipv6_blackhole_row(std::string_view prefix);

// "io: {what}: {system's text}", with the remedy for ERROR_ACCESS_DENIED.
RouteError api_error(std::string_view what, DWORD error);

// Each route is noted in `journal` (when there is one) before it is added;
// removing the applied routes clears it, and the stale-route clean-up
// removes whatever it still lists first.
std::optional<asio::ip::address_v4> discover_gateway(RouteOperations& ops);
base::Result<AppliedRoutes, RouteError> apply_routes(const RouteRequest& request, RouteOperations& ops,
                                                     CommandRunner& runner, RouteJournal* journal = nullptr);
void remove_routes(AppliedRoutes& applied, RouteOperations& ops, RouteJournal* journal = nullptr);
void clean_stale_routes(asio::ip::address_v4 tun_address, RouteOperations& ops, RouteJournal* journal = nullptr);
base::Status<RouteError> add_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway, RouteOperations& ops,
                                        RouteJournal* journal = nullptr);
void delete_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway, RouteOperations& ops);

}  // namespace vorn::platform::windows_routes
