// The route steps over a command runner: platform/routes.hpp's functions run
// them with the system's runner, tests with a recording one.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <asio/ip/address_v4.hpp>

#include "base/result.hpp"
#include "platform/routes.hpp"
#include "platform/windows/command_runner.hpp"

namespace vorn::platform::windows_routes {

// The adapter search: attempts, and the wait after each miss.
inline constexpr int kAdapterSearchAttempts = 75;
inline constexpr std::chrono::milliseconds kAdapterSearchInterval{200};

std::optional<asio::ip::address_v4> discover_gateway(CommandRunner& runner);
base::Result<AppliedRoutes, RouteError> apply_routes(const RouteRequest& request, CommandRunner& runner);
void remove_routes(AppliedRoutes& applied, CommandRunner& runner);
void clean_stale_routes(asio::ip::address_v4 tun_address, std::string_view adapter_name, CommandRunner& runner);
base::Status<RouteError> add_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway, CommandRunner& runner);
void delete_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway, CommandRunner& runner);

}  // namespace vorn::platform::windows_routes
