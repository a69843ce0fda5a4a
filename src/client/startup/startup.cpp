#include "client/startup/startup.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/accept_retry.hpp"
#include "base/debug_text.hpp"
#include "base/os_error.hpp"
#include "base/output.hpp"
#include "base/process_exit.hpp"
#include "base/use_tuple.hpp"
#include "client/config/config_validate.hpp"
#include "client/control/control_server.hpp"
#include "client/egress/host_routes.hpp"
#include "client/egress/split_direct_pinner.hpp"
#include "client/dns_bootstrap/upstream_bootstrap.hpp"
#include "client/inbound/http_proxy.hpp"
#include "client/inbound/mixed_inbound.hpp"
#include "client/inbound/socks5_server.hpp"
#include "client/route/rule_set_domain_lookup.hpp"
#include "client/startup/command_line.hpp"
#include "client/startup/effective_config.hpp"
#include "client/startup/runtime.hpp"
#include "client/tunmode/tun_startup.hpp"
#include "client/game/game_policy.hpp"
#include "client/upstream/measure_keeper.hpp"
#include "client/upstream_udp/udp_prober.hpp"
#include "client/upstream/pool_map.hpp"
#include "client/upstream/warm_up.hpp"
#include "dns/split_dns_server.hpp"
#include "platform/control_endpoint.hpp"
#include "platform/listener_reuse.hpp"
#include "platform/socket_inheritance.hpp"
#include "routing/rule_sources.hpp"
#include "platform/console_events.hpp"
#include "platform/process.hpp"
#include "platform/leak_guard.hpp"
#include "platform/routes.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using base::use_tuple;

// Runs on the blocking pool: each removal may start a system tool.
asio::awaitable<void> clean_stale_routes_blocking(asio::ip::address_v4 address, std::string adapter_name) {
  platform::clean_stale_routes(address, adapter_name);
  platform::clean_stale_leak_guard();
  co_return;
}

// Step 3: the address must parse before stale routes through it can be found.
asio::awaitable<void> clean_up_stale_tun_routes(Runtime& rt, const ClientConfig& config) {
  if (!config.tun_enabled()) co_return;
  const std::string& address = config.tun->address;
  auto prefix = base::parse_ipv4_prefix(address);
  if (!prefix) {
    base::err_line("warn: [tun].address `" + address +
                   "` could not be parsed for stale-route cleanup; leaving existing half-default routes untouched");
    co_return;
  }
  auto blocking = rt.blocking().get_executor();
  co_await asio::co_spawn(blocking, clean_stale_routes_blocking(prefix->address, config.tun->interface_name),
                          asio::use_awaitable);
}

// Step 12, after dns.listen has parsed: the resolver on its UDP socket
// (fatal when it cannot bind) and TCP listener (optional).
asio::awaitable<std::shared_ptr<dns::SplitDnsResolver>> start_split_dns(
    Runtime& rt, std::shared_ptr<const ClientConfig> config, std::shared_ptr<const routing::RuleSet> rules,
    std::shared_ptr<egress::HostRouteTable> host_routes) {
  std::shared_ptr<dns::RoutePinner> pinner;
  if (config->dns->split_direct_real_dns)
    pinner = co_await egress::make_split_direct_pinner(rt.blocking().get_executor(), std::move(host_routes));
  auto ex = rt.io().get_executor();
  auto resolver = dns::make_split_dns_resolver(
      ex, *config->dns, std::make_shared<RuleSetDomainLookup>(std::move(rules)), pinner, config->tun_enabled());
  auto server = dns::SplitDnsServer::bind(ex, config->dns->listen, resolver);
  if (!server) base::exit_fatal(base::debug_quoted(server.error().message));
  (*server)->start();
  co_return resolver;
}

// Step 14.
tcp::acceptor bind_proxy_listener(Runtime& rt, const base::SocketAddress& addr) {
  tcp::acceptor acceptor(rt.io());
  tcp::endpoint endpoint(addr.ip, addr.port);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) platform::keep_from_children(acceptor, ec);
  if (!ec) platform::reuse_listener_address(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) base::exit_fatal("cannot listen on " + addr.to_string() + ": " + base::os_error_text(ec));
  return acceptor;
}

using LiveFlows = std::shared_ptr<std::atomic<std::size_t>>;

asio::awaitable<void> counted_flow(LiveFlows live, std::shared_ptr<InboundContext> inbound, tcp::socket socket,
                                   tcp::endpoint peer) {
  struct Leave {
    std::atomic<std::size_t>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{*live};
  co_await handle_inbound_connection(std::move(inbound), std::move(socket), peer);
}

// Step 17. Each connection runs on its own strand, so its sockets are never
// touched from two threads at once; the loop never waits for a handler.
// A connection that comes while no other is live stays on the listener's
// worker, where the first tunnel connection lives too: a lone request then
// crosses no thread (waking an idle one costs tens of microseconds). With
// others live, connections go round the workers.
asio::awaitable<void> accept_loop(Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<InboundContext> inbound) {
  asio::steady_timer pause(rt.io());
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    // Chosen before the accept, right after the last one started: that one
    // is live still, so it does not count.
    auto strand =
        asio::make_strand(rt.worker_for(base::Work::ProxyPortConnection, live->load(std::memory_order_relaxed)));
    // The peer's address comes with the accept itself: no getpeername.
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(strand, peer, use_tuple);
    if (!ec) {
      live->fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(strand, counted_flow(live, inbound, std::move(socket), peer), asio::detached);
      continue;
    }
    if (!base::accept_error_is_transient(ec)) base::exit_fatal("accept failed: " + base::os_error_text(ec));
    base::err_line("warn: accept on the local proxy port failed (" + base::os_error_text(ec) + "); retrying in 100 ms");
    pause.expires_after(base::kAcceptRetryPause);
    co_await pause.async_wait(use_tuple);
  }
}

}  // namespace

asio::awaitable<void> run_client(Runtime& rt, std::string config_path) {
  // 1.
  base::out_line(kBuildLine);

  // 2.
  auto loaded = load_config(config_path, [](std::string_view w) { base::err_line(w); });
  if (!loaded) base::exit_fatal(loaded.error().debug_text());
  ClientConfig config = std::move(loaded).value();

  // 3.
  co_await clean_up_stale_tun_routes(rt, config);

  // 4, 5. Names of upstream servers resolve over the direct DNS servers;
  // IP literals need no lookup.
  std::shared_ptr<dns::DnsLookup> direct_lookup = make_direct_lookup(rt.io().get_executor(), config);
  co_await bootstrap_upstreams(config, *direct_lookup);

  // 6.
  if (config.gpu_offload_experimental) {
    base::err_line(
        "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and uses CPU "
        "crypto for latency/stability");
  }

  // 7.
  base::out_line(effective_config_line(config));

  // 8.
  auto shared_config = std::make_shared<const ClientConfig>(std::move(config));
  auto rules = routing::compile_rule_set(shared_config->routing
                                             ? *shared_config->routing
                                             : routing::default_routing_config(shared_config->default_upstream_id()),
                                         shared_config->upstream_ids());
  if (!rules) base::exit_fatal(base::debug_quoted(rules.error().message));

  // 9. Dialing resolves through the same direct servers as step 4.
  auto pools = PoolMap::build(shared_config, rt.io().get_executor(), direct_lookup, [&rt]() -> asio::any_io_executor {
    return asio::make_strand(rt.worker_for(base::Work::TunnelConnection));
  });

  // 10.
  auto backoff = std::make_shared<BackoffMap>();
  auto active = std::make_shared<std::atomic<bool>>(true);
  auto playlift_unavailable = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto game_policy =
      std::make_shared<game::GamePolicy>(game::GamePolicySettings::from_config(*shared_config), playlift_unavailable);

  // 11.
  auto tun_running = std::make_shared<std::atomic<bool>>(false);
  auto control_state = std::make_shared<ControlState>(
      ControlState{shared_config, active, (*rules)->default_action(), pools, playlift_unavailable, tun_running});
  asio::co_spawn(rt.io(),
                 run_control_server(rt.io().get_executor(), control_state, platform::default_control_endpoint()),
                 asio::detached);

  // Host routes through the physical gateway, shared by the resolver's
  // pinning and TUN mode's direct egress; what is left of them goes at exit.
  auto host_routes = egress::HostRouteTable::make(rt.blocking().get_executor());
  base::at_exit_undo([host_routes] { host_routes->remove_all(); });

  // 12. Without [dns] an empty fake-address pool stands in: nothing maps back.
  std::shared_ptr<const dns::FakeIpPool> fake_ips;
  std::shared_ptr<const dns::SplitDnsResolver> resolver;
  if (shared_config->dns) {
    if (!base::parse_socket_address(shared_config->dns->listen)) {
      base::exit_fatal(
          base::debug_quoted("dns.listen is not a valid socket address: " + std::string(base::kInvalidSocketAddress)));
    }
    auto started = co_await start_split_dns(rt, shared_config, *rules, host_routes);
    fake_ips = std::shared_ptr<const dns::FakeIpPool>(started, &started->pool());
    resolver = std::move(started);
  } else {
    fake_ips =
        std::make_shared<const dns::FakeIpPool>(dns::FakeIpPool::kDefaultCapacity, dns::FakeIpPool::kDefaultTtlSecs);
  }

  // 13.
  if (shared_config->tun_enabled()) {
    TunContext tun_ctx{
        shared_config,
        *rules,
        fake_ips,
        pools.get(),
        pools,
        game_policy,
        nullptr,
        std::nullopt,
        rt.blocking().get_executor(),
        host_routes,
        nullptr,
        direct_lookup,
        [&rt]() -> asio::any_io_executor { return asio::make_strand(rt.worker_for(base::Work::TunTcpFlow)); },
        [&rt]() -> asio::any_io_executor { return asio::make_strand(rt.worker_for(base::Work::TunUdpFlow)); },
        resolver,
        resolver ? resolver->answered_names() : nullptr,
        tun_running};
    start_tun_mode(rt.io().get_executor(), std::move(tun_ctx));
  }

  // 14.
  tcp::acceptor acceptor = bind_proxy_listener(rt, shared_config->listen);
  base::SocketAddress bound{acceptor.local_endpoint().address(), acceptor.local_endpoint().port()};
  base::out_line("vorn-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on " + bound.to_string());

  // 16 before 15: the warm-up's summary runs on other threads and would
  // otherwise race this line, which must come first on stdout. The process
  // resolver is created with process rules.
  base::out_line("vorn-client routing default action: " + (*rules)->default_action().to_string());

  // 15. Start-up does not wait for it.
  start_warm_up(rt.io().get_executor(), pools);
  start_measure_keeper(rt.io().get_executor(), pools,
                       std::chrono::milliseconds(shared_config->quality_ping_interval_ms));
  start_udp_prober(rt.io().get_executor(), pools, std::chrono::milliseconds(shared_config->quality_ping_interval_ms));

  // 17.
  auto proxy = std::make_shared<ProxyContext>(
      ProxyContext{shared_config, *rules, fake_ips, pools.get(), pools, game_policy, rt.blocking().get_executor()});
  ProtocolHandler serve_socks = [proxy](tcp::socket& socket, tcp::endpoint) { return serve_socks5(proxy, socket); };
  ProtocolHandler serve_http = [proxy](tcp::socket& socket, tcp::endpoint) { return serve_http_proxy(proxy, socket); };
  auto inbound =
      std::make_shared<InboundContext>(InboundContext{shared_config, active, backoff, serve_socks, serve_http});
  co_await accept_loop(rt, std::move(acceptor), std::move(inbound));
}

void client_main(int argc, char** argv) {
  platform::prepare_process();
  std::vector<std::string_view> args(argv, argv + argc);
  if (wants_usage(args)) {
    for (auto line : usage_lines()) base::out_line(line);
    base::exit_process(0);
  }
  std::string config_path = config_path_from_args(args);

  std::unique_ptr<Runtime> rt;
  try {
    rt = std::make_unique<Runtime>();
  } catch (const std::exception&) {
    base::err_line("Failed building the Runtime");
    base::exit_process(1);
  }

  // An interrupted or terminated client ends through exit_process, so that
  // what it changed in the system (TUN routes) is undone first.
  asio::signal_set signals(rt->io(), SIGINT, SIGTERM);
  signals.async_wait([](const asio::error_code& ec, int) {
    if (!ec) base::exit_process(0);
  });
  // Ctrl+Break, a closed console window, logoff and shutdown too.
  platform::end_on_console_events();

  asio::co_spawn(rt->io(), run_client(*rt, std::move(config_path)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      base::exit_fatal(base::debug_quoted(std::string("internal error during start-up: ") + ex.what()));
    }
  });
  rt->run();
  base::exit_process(1);
}

}  // namespace vorn::client
