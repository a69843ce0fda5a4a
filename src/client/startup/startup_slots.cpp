#include "client/startup/startup_slots.hpp"

#include "base/output.hpp"

namespace vorn::client {

void remove_stale_half_default_routes(Runtime&, const asio::ip::address_v4&) {}

asio::awaitable<void> resolve_upstream_servers(Runtime&, ClientConfig&) { co_return; }

base::Result<std::shared_ptr<const CompiledRules>, routing::RoutingError> compile_rule_set(const ClientConfig& config) {
  routing::ActionConfig fallback{"proxy", config.default_upstream_id()};
  const auto& action = config.routing ? config.routing->default_action : fallback;
  auto ids = config.upstream_ids();
  auto validated = routing::validate_action(action, ids);
  if (!validated) return base::fail(std::move(validated).error());
  return std::make_shared<const CompiledRules>(CompiledRules{std::move(validated).value()});
}

void start_dns_resolver(Runtime&, std::shared_ptr<const ClientConfig>) {
  base::err_line("warn: [dns] is configured but this build has no split-DNS resolver yet; it is not started");
}

void start_tun_mode(Runtime&, std::shared_ptr<const ClientConfig>) {
  base::err_line("warn: [tun].enabled = true but this build has no TUN mode yet; only the local proxy port runs");
}

void start_warm_up(Runtime&, std::shared_ptr<const ClientConfig>) {}

// Without an inbound protocol handler the only honest answer is to close.
void start_connection_handler(Runtime&, asio::ip::tcp::socket socket) {
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace vorn::client
