// The SOCKS5 server of the local proxy port (RFC 1928, no authentication):
// negotiation under a 5-second deadline, then CONNECT routed direct, refused
// or through a tunnel, and UDP ASSOCIATE through the default upstream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "cloak/vflow_types.hpp"
#include "client/config/client_config.hpp"
#include "client/inbound/socks5_negotiation.hpp"
#include "client/upstream/tunnel_opener.hpp"
#include "dns/fake_ip_pool.hpp"
#include "routing/rule_set.hpp"

namespace vorn::client {

namespace game {
class GamePolicy;
}
class HealthDirectory;

// What the proxy protocol handlers (SOCKS5 and HTTP) see of the client.
struct ProxyContext {
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<const routing::RuleSet> rules;
  std::shared_ptr<const dns::FakeIpPool> fake_ips;
  HealthDirectory* pools = nullptr;       // the pool map's health records, read by the route decision
  std::shared_ptr<TunnelOpener> tunnels;  // the pool map; absent: tunnels fail with the no-pool text
  std::shared_ptr<game::GamePolicy> game_policy;
  asio::any_io_executor blocking;
};

// Serves one connection whose first byte (0x05) is still unread. Outcomes
// that end without an error (refusals, a timed-out negotiation) return success.
asio::awaitable<base::Status<base::Failure>> serve_socks5(std::shared_ptr<ProxyContext> ctx,
                                                          asio::ip::tcp::socket& socket);

}  // namespace vorn::client
