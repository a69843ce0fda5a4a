// Start-up steps whose subsystems this build does not have yet. Each one is a
// single call in startup.cpp; building the subsystem replaces that call and
// removes the entry here. None of them pretends to do the work: where a user
// configured something this build cannot serve, it says so on stderr.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "client/config/client_config.hpp"
#include "routing/route_action.hpp"
#include "routing/routing_error.hpp"

namespace vorn::client {

class Runtime;

// Step 3: half-default routes left through the adapter address by an earlier run.
void remove_stale_half_default_routes(Runtime& rt, const asio::ip::address_v4& adapter);

// Steps 4 and 5: each upstream's server name resolved once into pinned addresses.
asio::awaitable<void> resolve_upstream_servers(Runtime& rt, ClientConfig& config);

// Step 8: until rules can be evaluated, the compiled form is the validated
// default action (the configured one, or proxy to the default upstream).
struct CompiledRules {
  routing::RouteAction default_action;
};
base::Result<std::shared_ptr<const CompiledRules>, routing::RoutingError> compile_rule_set(const ClientConfig& config);

// Step 12, after dns.listen has parsed: the split-DNS resolver.
void start_dns_resolver(Runtime& rt, std::shared_ptr<const ClientConfig> config);

// Step 13: TUN mode.
void start_tun_mode(Runtime& rt, std::shared_ptr<const ClientConfig> config);

// Step 15: pool warm-up.
void start_warm_up(Runtime& rt, std::shared_ptr<const ClientConfig> config);

// Step 17: one accepted local proxy connection.
void start_connection_handler(Runtime& rt, asio::ip::tcp::socket socket);

}  // namespace vorn::client
