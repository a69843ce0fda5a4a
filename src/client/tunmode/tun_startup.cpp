#include "client/tunmode/tun_startup.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/output.hpp"
#include "base/process_exit.hpp"
#include "base/use_tuple.hpp"
#include "client/egress/direct_dns.hpp"
#include "client/egress/direct_egress.hpp"
#include "client/egress/host_routes.hpp"
#include "client/game/game_policy.hpp"
#include "client/route/process_resolver.hpp"
#include "client/tunmode/tcp_flow_handler.hpp"
#include "client/tunmode/tun_settings.hpp"
#include "client/tunmode/udp_dispatcher.hpp"
#include "platform/leak_guard.hpp"
#include "platform/physical_link.hpp"
#include "platform/routes.hpp"
#include "platform/tun_device.hpp"
#include "tun/ingress_loop.hpp"

namespace vorn::client {
namespace {

using base::use_tuple;
using Device = std::shared_ptr<platform::TunDevice>;
using Opened = base::Result<Device, std::string>;

// The queues between the ingress loop and the flow handlers.
struct FlowQueues {
  explicit FlowQueues(const asio::any_io_executor& executor)
      : accept(executor, tun::kAcceptQueueCapacity), udp(executor, tun::kUdpIngressQueueCapacity) {}
  tun::AcceptChannel accept;
  tun::UdpIngressChannel udp;
};

// The blocking steps, each a plain coroutine function run on the blocking
// pool (its parameters live in its own frame).
asio::awaitable<std::optional<asio::ip::address_v4>> discover_gateway_blocking() {
  co_return platform::discover_gateway();
}
asio::awaitable<Opened> open_device_blocking(asio::any_io_executor executor, std::string name, bool recreate) {
  co_return platform::open_tun_device(executor, name, recreate);
}
asio::awaitable<base::Result<platform::AppliedRoutes, platform::RouteError>> apply_routes_blocking(
    platform::RouteRequest request) {
  co_return platform::apply_routes(request);
}
using Guard = std::unique_ptr<platform::LeakGuard>;
asio::awaitable<base::Result<Guard, platform::RouteError>> open_leak_guard_blocking(
    platform::LeakGuardRequest request) {
  co_return platform::open_leak_guard(request);
}
// The guard goes first: what it lets through depends on the routes.
asio::awaitable<void> remove_routes_blocking(platform::AppliedRoutes applied, Guard guard) {
  guard.reset();
  platform::use_physical_link(std::nullopt);
  platform::remove_routes(applied);
  co_return;
}
asio::awaitable<std::optional<platform::PhysicalLink>> find_physical_link_blocking(asio::ip::address_v4 gateway,
                                                                                   std::string adapter_name) {
  co_return platform::find_physical_link(gateway, adapter_name);
}

void print_active_line(const std::string& name, std::uint16_t mtu) {
  base::out_line("vorn-tun: VeilNet adapter `" + name + "` active (MTU " + std::to_string(mtu) + ")");
}

// Every address the upstreams' servers resolved to at start, each once, in
// order of first appearance: their host routes keep the tunnel itself off
// the adapter.
std::vector<asio::ip::address> bypass_addresses(const ClientConfig& config) {
  std::vector<asio::ip::address> addresses;
  for (const UpstreamConfig& upstream : config.upstreams) {
    for (const base::SocketAddress& pinned : upstream.pinned_addresses) {
      if (std::find(addresses.begin(), addresses.end(), pinned.ip) == addresses.end()) addresses.push_back(pinned.ip);
    }
  }
  return addresses;
}

// The routes in force and the leak guard that goes with them, taken by
// whichever removes them first: the end of the ingress loop or the end of
// the process.
class RoutesInForce {
 public:
  void hold(platform::AppliedRoutes routes) {
    std::lock_guard lock(mutex_);
    routes_ = std::move(routes);
  }
  void hold_guard(Guard guard) {
    std::lock_guard lock(mutex_);
    guard_ = std::move(guard);
  }
  platform::AppliedRoutes take() {
    std::lock_guard lock(mutex_);
    return std::exchange(routes_, platform::AppliedRoutes{});
  }
  Guard take_guard() {
    std::lock_guard lock(mutex_);
    return std::move(guard_);
  }

 private:
  std::mutex mutex_;
  platform::AppliedRoutes routes_;
  Guard guard_;
};

// Once the routes are in: the machine's lookups only to the adapter's
// resolver and, when configured, the kill switch. Without it TUN mode goes
// on, as it does without routes.
asio::awaitable<Guard> open_guard(const TunContext& ctx, const platform::TunDevice& device,
                                  const std::vector<asio::ip::address>& bypass) {
  const TunConfig& tun = *ctx.config->tun;
  const auto address = parse_tun_address(tun.address);
  if (!address) co_return nullptr;
  platform::LeakGuardRequest request{tun.interface_name, device.luid(), address->address,     address->prefix_length,
                                     tun.dns_servers,    bypass,        tun.block_untunneled, tun.allow_lan};
  auto opened =
      co_await asio::co_spawn(ctx.blocking, open_leak_guard_blocking(std::move(request)), asio::use_awaitable);
  if (!opened) {
    base::err_line("tun: leak protection failed, continuing without it: " + opened.error().text);
    co_return nullptr;
  }
  if (tun.block_untunneled)
    base::out_line(std::string("vorn-tun: kill switch on") + (tun.allow_lan ? " (local networks allowed)" : ""));
  co_return std::move(opened).value();
}

struct RouteSetup {
  enum class Kind { Applied, None, Failed };
  Kind kind = Kind::None;
  platform::AppliedRoutes routes;
  std::string error;
  bool adapter_missing = false;
};

asio::awaitable<RouteSetup> set_up_routes(const TunContext& ctx, const platform::TunDevice& device,
                                          const std::vector<asio::ip::address>& bypass) {
  const TunConfig& tun = *ctx.config->tun;
  std::optional<asio::ip::address_v4> gateway;
  try {
    gateway = co_await asio::co_spawn(ctx.blocking, discover_gateway_blocking(), asio::use_awaitable);
  } catch (const std::exception& e) {
    base::err_line(std::string("tun: route setup failed: gateway discovery task failed: ") + e.what());
    co_return RouteSetup{};
  }
  if (!gateway) {
    base::err_line("tun: route setup failed: could not discover physical default gateway");
    co_return RouteSetup{};
  }
  const auto address = parse_tun_address(tun.address);
  if (!address) {
    base::err_line("tun: route setup failed: invalid TUN address `" + tun.address + "`");
    co_return RouteSetup{};
  }
  platform::RouteRequest request{
      tun.interface_name, device.luid(), effective_tun_mtu(tun), address->address, address->prefix_length,
      *gateway,           bypass,        tun.bypass_routes,      tun.dns_servers};
  auto applied = co_await asio::co_spawn(ctx.blocking, apply_routes_blocking(std::move(request)), asio::use_awaitable);
  if (!applied) {
    const bool missing = applied.error().kind == platform::RouteErrorKind::AdapterMissing;
    co_return RouteSetup{RouteSetup::Kind::Failed, {}, std::move(applied.error().text), missing};
  }
  base::out_line("vorn-tun: routes applied (gateway " + gateway->to_string() + ")");
  co_return RouteSetup{RouteSetup::Kind::Applied, std::move(applied).value(), {}, false};
}

// Each connection on a strand of its own; its handler looks up the owner
// there, so one slow lookup holds up no other connection.
asio::awaitable<void> accept_flows(std::shared_ptr<const TunContext> ctx, std::shared_ptr<FlowQueues> queues,
                                   asio::any_io_executor executor) {
  for (;;) {
    auto [ec, connection] = co_await queues->accept.async_receive(use_tuple);
    if (ec) co_return;
    auto strand = ctx->place_flow ? ctx->place_flow() : asio::make_strand(executor);
    asio::co_spawn(strand, handle_tun_tcp_flow(ctx, std::move(connection)), asio::detached);
  }
}

// The routes set up with the adapter stay until the adapter's routes go:
// direct egress must not remove one of them when its last flow ends.
void keep_applied_routes(egress::HostRouteTable& table, const platform::AppliedRoutes& applied) {
  for (const platform::AppliedRoute& route : applied.routes) {
    if (route.interface) continue;
    auto network = platform::parse_ipv4_cidr(route.prefix);
    asio::error_code ec;
    const auto gateway = asio::ip::make_address_v4(route.gateway, ec);
    if (network && !ec) table.keep(*network, gateway);
  }
}

std::shared_ptr<egress::DirectEgress> make_direct_egress(const TunContext& ctx) {
  auto egress = std::make_shared<egress::DirectEgress>();
  egress->blocking = ctx.blocking;
  egress->gateway = ctx.gateway;
  egress->dns_servers =
      egress::direct_dns_servers(ctx.config->dns ? ctx.config->dns->upstream_direct : std::optional<std::string>());
  egress->name_lookup = ctx.direct_lookup;
  return egress;
}

asio::awaitable<void> run_tun_mode(asio::any_io_executor executor, std::shared_ptr<TunContext> ctx) {
  const TunConfig& tun = *ctx->config->tun;
  const std::string& name = tun.interface_name;
  // 1.
  try {
    ctx->gateway = co_await asio::co_spawn(ctx->blocking, discover_gateway_blocking(), asio::use_awaitable);
  } catch (const std::exception&) {
    ctx->gateway.reset();
  }
  // 2.
  const std::uint16_t mtu = effective_tun_mtu(tun);
  auto queues = std::make_shared<FlowQueues>(executor);
  // 3.
  Opened opened =
      co_await asio::co_spawn(ctx->blocking, open_device_blocking(executor, name, false), asio::use_awaitable);
  if (!opened) {
    base::err_line("tun: failed to open WinTun adapter `" + name + "`: " + opened.error());
    co_return;
  }
  Device device = std::move(opened).value();
  // 4.
  print_active_line(name, mtu);
  // 5.
  const std::vector<asio::ip::address> bypass = bypass_addresses(*ctx->config);
  // 6.
  RouteSetup routes = co_await set_up_routes(*ctx, *device, bypass);
  if (routes.kind == RouteSetup::Kind::Failed && routes.adapter_missing) {
    base::err_line("tun: " + routes.error + "; recreating the WinTun adapter and retrying route setup");
    device->close();
    device.reset();
    Opened reopened =
        co_await asio::co_spawn(ctx->blocking, open_device_blocking(executor, name, true), asio::use_awaitable);
    if (!reopened) {
      base::err_line("tun: route setup failed: could not recreate WinTun adapter `" + name + "`: " + reopened.error());
      co_return;
    }
    device = std::move(reopened).value();
    print_active_line(name, mtu);
    routes = co_await set_up_routes(*ctx, *device, bypass);
  }
  if (routes.kind == RouteSetup::Kind::Failed) {
    base::err_line("tun: route setup failed, continuing without managed routes: " + routes.error);
  }
  // Once the adapter takes the machine's traffic, the client's own direct
  // sockets are tied to the interface that reaches the gateway.
  if (routes.kind == RouteSetup::Kind::Applied && ctx->gateway) {
    auto link =
        co_await asio::co_spawn(ctx->blocking, find_physical_link_blocking(*ctx->gateway, name), asio::use_awaitable);
    if (!link)
      base::err_line("tun: no interface reaches gateway " + ctx->gateway->to_string() +
                     "; direct sockets are left untied");
    platform::use_physical_link(std::move(link));
  }
  if (!ctx->host_routes) ctx->host_routes = egress::HostRouteTable::make(ctx->blocking);
  keep_applied_routes(*ctx->host_routes, routes.routes);
  ctx->direct = make_direct_egress(*ctx);
  auto in_force = std::make_shared<RoutesInForce>();
  in_force->hold(std::move(routes.routes));
  base::at_exit_undo([in_force, host_routes = ctx->host_routes] {
    in_force->take_guard().reset();
    platform::use_physical_link(std::nullopt);
    host_routes->remove_all();
    platform::AppliedRoutes applied = in_force->take();
    platform::remove_routes(applied);
  });
  if (routes.kind == RouteSetup::Kind::Applied) {
    in_force->hold_guard(co_await open_guard(*ctx, *device, bypass));
  } else if (tun.block_untunneled) {
    base::err_line("tun: kill switch not set: it holds only with the adapter's routes");
  }
  // 7.
  std::shared_ptr<const TunContext> shared = ctx;
  asio::co_spawn(executor, accept_flows(shared, queues, executor), asio::detached);
  // The UDP dispatcher and its flows share the loop's strand: a datagram of
  // an established flow goes from the packet's read to its send in one call.
  auto loop_strand = asio::make_strand(executor);
  auto udp = std::make_shared<UdpDispatcher>(shared, loop_strand);
  tun::IngressQueues ingress{device->inbound(), device->outbound(), queues->accept, queues->udp,
                             [udp](tun::UdpIngressItem item) { udp->dispatch(std::move(item)); }};
  if (ctx->running) ctx->running->store(true);
  std::string ended = co_await asio::co_spawn(
      loop_strand, tun::run_ingress_loop(ingress, mtu, base::system_clock(), device->segment_offload()),
      asio::use_awaitable);
  if (ctx->running) ctx->running->store(false);
  co_await asio::co_spawn(ctx->blocking, remove_routes_blocking(in_force->take(), in_force->take_guard()),
                          asio::use_awaitable);
  base::err_line("tun: ingress loop terminated: " + ended);
  queues->accept.close();
  queues->udp.close();
  asio::post(loop_strand, [udp] { udp->close_all(); });
  device->close();
}

}  // namespace

void start_tun_mode(asio::any_io_executor executor, TunContext ctx) {
  // Finding a socket's owner reads the system's socket tables and process
  // list on every new connection: only when a rule or the game policy asks
  // for program names.
  const bool names_matter = ctx.rules->has_process_rules() ||
                            (ctx.game_policy && !ctx.game_policy->settings().playlift_process_names.empty());
  if (names_matter)
    ctx.processes = std::make_shared<CachedProcessResolver>(system_socket_owners(), base::system_clock());
  auto shared = std::make_shared<TunContext>(std::move(ctx));
  asio::co_spawn(executor, run_tun_mode(executor, std::move(shared)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      base::err_line(std::string("tun: TUN mode ended on an internal error: ") + ex.what());
    }
  });
}

}  // namespace vorn::client
