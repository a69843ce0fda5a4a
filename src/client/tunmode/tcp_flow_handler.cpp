#include "client/tunmode/tcp_flow_handler.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/env_switch.hpp"
#include "base/failure.hpp"
#include "base/output.hpp"
#include "base/printable.hpp"
#include "client/egress/direct_egress.hpp"
#include "client/game/game_policy.hpp"
#include "client/flows/flow_board.hpp"
#include "client/relay/relay_status.hpp"
#include "client/relay/tun_relays.hpp"
#include "client/route/process_resolver.hpp"
#include "client/route/route_decision.hpp"
#include "client/tunmode/captured_dns.hpp"
#include "client/tunmode/flow_target.hpp"
#include "client/upstream/tunnel_open.hpp"
#include "tun/tun_tcp_stream.hpp"

namespace vorn::client {
namespace {

using Status = DirectStatus;

// The flow's stream is made where it is relayed: beside the tunnel
// connection's worker when it is that connection's only stream.
asio::awaitable<Status> through_tunnel(const TunContext& ctx, const tun::AcceptedConnection& connection,
                                       base::Destination target, std::uint16_t port, std::string upstream,
                                       std::string label, const std::optional<std::string>& process) {
  std::string shown = base::format_destination(target, port);
  auto request = cloak::VflowRequest::make(cloak::VflowCommand::Connect, std::move(target), port);
  auto opened =
      co_await open_tunnel(ctx.tunnels.get(), TunnelKind::Pooled, std::move(label), std::move(upstream), request);
  if (!opened) co_return base::fail(std::move(opened).error());
  TunnelStream tunnel = std::move(opened).value();
  auto flow = track_flow(tunnel, process, std::move(shown));
  co_return co_await relay_tun_flow_beside_connection(connection.pipe, tunnel.stream);
}

asio::awaitable<Status> serve_flow(const TunContext& ctx, const tun::AcceptedConnection& connection,
                                   const std::optional<std::string>& process) {
  if (is_captured_dns(ctx, connection.application, connection.remote)) {
    tun::TunTcpStream stream(co_await asio::this_coro::executor, connection.pipe);
    co_return co_await serve_captured_dns_tcp(ctx, stream);
  }
  HeldTarget held = held_flow_target(ctx, connection.remote);
  base::Destination target = held.target;
  const std::uint16_t port = connection.remote.port;
  // A real address answered for a direct name is routed by that name, and
  // dialled as the program dialled it.
  std::optional<base::Destination> dial;
  if (auto name = answered_name(ctx, connection.remote)) {
    dial = std::move(target);
    target = base::Destination::domain(std::move(*name));
  }
  if (const std::string* name = target.as_domain(); name && base::domain_analytics_enabled()) {
    base::err_line(domain_analytics_line(*name));
  }
  const bool pinned = ctx.game_policy && ctx.game_policy->is_playlift_process(process);
  RouteOutcome outcome = decide_route(*ctx.rules, *ctx.config, ctx.pools, RouteRequest{target, port, process, pinned});
  switch (outcome.kind) {
    case RouteOutcome::Kind::Block: co_return base::Unit{};
    case RouteOutcome::Kind::Tunnel:
      co_return co_await through_tunnel(ctx, connection, std::move(target), port, std::move(outcome.upstream),
                                        "tun: open stream", process);
    case RouteOutcome::Kind::Direct: break;
  }
  if (!ctx.config->tun->split_direct) {
    // A connection of the client's own would be captured again by the
    // adapter's routes: without split_direct it rides the default upstream.
    co_return co_await through_tunnel(ctx, connection, std::move(target), port, ctx.config->default_upstream_id(),
                                      "tun: open stream (direct-to-tunnel)", process);
  }
  if (!ctx.gateway || !ctx.direct)
    co_return base::fail(base::Failure("tun: split_direct enabled but physical gateway is unknown"));
  // A host route to the physical gateway keeps the connection out of the
  // adapter for as long as it lives.
  tun::TunTcpStream stream(co_await asio::this_coro::executor, connection.pipe);
  const base::Destination& dial_target = dial ? *dial : target;
  auto dialed = co_await egress::dial_direct_tcp(*ctx.direct, dial_target, port);
  if (!dialed) co_return base::fail(std::move(dialed).error());
  egress::DirectTcpConnection outbound = std::move(dialed).value();
  co_return co_await relay_direct(stream, outbound.socket);
}

}  // namespace

std::string domain_analytics_line(std::string_view name) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = name.find_first_not_of(kBlanks);
  name = first == std::string_view::npos ? std::string_view() : name.substr(first);
  name = name.substr(0, name.find_last_not_of(kBlanks) + 1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lowered(name);
  for (char& c : lowered) c = base::ascii_lower(c);
  std::string line = "domain-analytics: destination=";
  base::append_printable(line, lowered);
  return line;
}

asio::awaitable<void> handle_tun_tcp_flow(std::shared_ptr<const TunContext> ctx, tun::AcceptedConnection connection) {
  std::optional<std::string> process;
  if (ctx->processes) {
    const asio::ip::address_v4 application(connection.application.address);
    const SocketEnd remote{asio::ip::address_v4(connection.remote.address), connection.remote.port};
    if (auto owner = ctx->processes->lookup(application, connection.application.port, remote)) {
      process = std::move(owner->name);
    }
  }
  Status status = co_await serve_flow(*ctx, connection, process);
  // However it was served, the client has gone: a flow blocked or refused
  // before a stream was made over it ends as a dropped stream ends one (FIN).
  connection.pipe->release_client();
  if (!status && (!end_report_is_quiet(status.error()) || base::verbose_routes_enabled())) {
    base::err_line("tun tcp: " + status.error().text);
  }
}

}  // namespace vorn::client
