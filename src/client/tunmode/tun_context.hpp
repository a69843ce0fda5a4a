// What every TUN flow handler reads, shared read-only by all of them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>

#include "client/config/client_config.hpp"
#include "dns/answered_names.hpp"
#include "dns/dns_lookup.hpp"
#include "dns/fake_ip_pool.hpp"
#include "routing/rule_set.hpp"

namespace vorn::dns {
class SplitDnsResolver;
}

namespace vorn::client {

namespace game {
class GamePolicy;
}
namespace direct {
struct DirectEgress;
class HostRouteTable;
}  // namespace direct
class HealthDirectory;
class ProcessResolver;
class TunnelOpener;

struct TunContext {
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<const routing::RuleSet> rules;
  std::shared_ptr<const dns::FakeIpPool> fake_ips;
  HealthDirectory* pools = nullptr;       // read by the route decision
  std::shared_ptr<TunnelOpener> tunnels;  // absent: tunnels fail with the no-pool text
  std::shared_ptr<game::GamePolicy> game_policy;
  // TUN mode's own, with empty caches at its start.
  std::shared_ptr<ProcessResolver> processes;
  // Found at start; direct egress needs it.
  std::optional<asio::ip::address_v4> gateway;
  asio::any_io_executor blocking;
  // The process's host routes, shared with the resolver's pinning.
  std::shared_ptr<direct::HostRouteTable> host_routes;
  // Made at TUN start, with the gateway.
  std::shared_ptr<direct::DirectEgress> direct;
  // The split resolver's direct lookup, for names of direct UDP targets.
  std::shared_ptr<dns::DnsLookup> direct_lookup;
  // Where a captured TCP flow runs (a strand of its own); absent: a strand
  // of TUN mode's own executor.
  std::function<asio::any_io_executor()> place_flow;
  // Where a UDP flow runs, the same way.
  std::function<asio::any_io_executor()> place_udp_flow;
  // The split resolver: it answers DNS the adapter captures on port 53,
  // whatever server a program addressed. Absent without [dns].
  std::shared_ptr<const dns::SplitDnsResolver> resolver;
  // The direct names behind its real answers, for routing their flows.
  std::shared_ptr<const dns::AnsweredNames> answered_names;
  // Set while the loops run, for the status report; may be absent.
  std::shared_ptr<std::atomic<bool>> running;
};

}  // namespace vorn::client
