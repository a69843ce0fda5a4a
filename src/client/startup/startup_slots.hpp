// Start-up steps whose subsystems this build does not have yet. Each one is a
// single call in startup.cpp; building the subsystem replaces that call and
// removes the entry here. None of them pretends to do the work: where a user
// configured something this build cannot serve, it says so on stderr.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "client/config/client_config.hpp"
#include "dns/route_pinner.hpp"

namespace vorn::client {

class Runtime;

// Step 3: half-default routes left through the adapter address by an earlier run.
void remove_stale_half_default_routes(Runtime& rt, const asio::ip::address_v4& adapter);

// Step 12 with split_direct_real_dns: the hook that pins direct answers to
// the physical gateway, or none when no gateway can be found.
asio::awaitable<std::shared_ptr<dns::RoutePinner>> make_split_direct_pinner(Runtime& rt);

// Step 13: TUN mode.
void start_tun_mode(Runtime& rt, std::shared_ptr<const ClientConfig> config);

}  // namespace vorn::client
