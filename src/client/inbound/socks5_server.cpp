#include "client/inbound/socks5_server.hpp"

#include <variant>

#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/failure.hpp"
#include "base/output.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/flows/flow_board.hpp"
#include "client/relay/direct_connect.hpp"
#include "client/relay/tunnel_relay.hpp"
#include "client/inbound/socks5_udp.hpp"
#include "client/inbound/socks5_udp_relay.hpp"
#include "base/socket_deadline.hpp"
#include "client/route/fake_destination.hpp"
#include "client/route/route_decision.hpp"
#include "client/upstream/tunnel_open.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using base::use_tuple;
constexpr std::chrono::seconds kNegotiationDeadline{5};
constexpr std::chrono::milliseconds kEarlyDataWindow{50};

using Status = base::Status<base::Failure>;
using socks5::Negotiated;
using socks5::Request;
using socks5::write_quietly;

const Status kQuietEnd = base::Unit{};

struct EarlyData {
  base::Bytes bytes;
  AppInput client = AppInput::Open;  // Ended: the client's FIN came within the window
};

// Whatever the client sends within 50 ms of its request rides in the
// Connect request; nothing arriving (or the client ending) leaves it empty.
asio::awaitable<EarlyData> read_early_data(tcp::socket& s, std::uint64_t limit) {
  EarlyData early;
  // With zero_rtt_max at 0 the read is skipped, so the stream opens without the 50 ms wait.
  if (limit == 0) co_return early;
  // The buffer is sized to the smaller limit and later cut to what came: with 1000 allowed and 300
  // bytes read it shrinks to 300, and after a read error to 0.
  early.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, cloak::VFLOW_MAX_INITIAL_DATA)));
  std::size_t n = 0;
  {
    // The braces end this deadline right after the read, so it does not stay on the socket for the
    // later reply and relay.
    base::SocketDeadline window(s, kEarlyDataWindow);
    auto [ec, got] = co_await s.async_read_some(asio::buffer(early.bytes), use_tuple);
    if (!ec) n = got;
    if (ec == asio::error::eof) early.client = AppInput::Ended;
  }
  early.bytes.resize(n);
  base::transport_counters().add(base::Counter::data_bytes_sent, n);
  co_return early;
}

asio::awaitable<Status> connect_through_tunnel(ProxyContext& ctx, tcp::socket& s, Request request,
                                               std::string upstream) {
  std::string shown = base::format_destination(request.target, request.port);
  EarlyData early = co_await read_early_data(s, ctx.config->zero_rtt_max);
  auto vflow = cloak::VflowRequest::make(cloak::VflowCommand::Connect, std::move(request.target), request.port,
                                         std::move(early.bytes));
  auto opened = co_await open_tunnel(ctx.tunnels.get(), TunnelKind::Pooled, "open SOCKS TCP stream",
                                     std::move(upstream), std::move(vflow));
  if (!opened) {
    co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kGeneralFailure)));
    co_return base::fail(std::move(opened).error().wrapped("open stream failed: "));
  }
  TunnelStream tunnel = std::move(opened).value();
  auto flow = track_flow(tunnel, std::nullopt, std::move(shown));
  auto reply = socks5::success_reply(asio::ip::address_v4::loopback(), 0);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), use_tuple); ec)
    co_return base::fail(base::os_failure(ec));
  co_return co_await relay_tunnel_beside_connection(s, tunnel.stream, std::nullopt, early.client);
}

asio::awaitable<Status> serve_connect(ProxyContext& ctx, tcp::socket& s, Request request) {
  dns::FakeIpHold hold;  // a fake target keeps its name while the connection lives
  if (!resolve_fake_destination(*ctx.fake_ips, request.target, &hold)) {
    co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kHostUnreachable)));
    co_return kQuietEnd;
  }
  RouteOutcome outcome =
      decide_route(*ctx.rules, *ctx.config, ctx.pools, RouteRequest{request.target, request.port, std::nullopt, false});
  switch (outcome.kind) {
    case RouteOutcome::Kind::Block:
      co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kNotAllowed)));
      co_return kQuietEnd;
    case RouteOutcome::Kind::Direct: {
      auto reply = socks5::success_reply(asio::ip::address_v4::any(), 0);
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), use_tuple); ec)
        co_return base::fail(base::os_failure(ec));
      co_return co_await connect_direct(ctx.blocking, request.target, request.port, s, {});
    }
    case RouteOutcome::Kind::Tunnel: break;
  }
  co_return co_await connect_through_tunnel(ctx, s, std::move(request), std::move(outcome.upstream));
}

asio::awaitable<Negotiated> negotiate_within_deadline(tcp::socket& s) {
  base::SocketDeadline deadline(s, kNegotiationDeadline);
  Negotiated result = co_await socks5::negotiate(s);
  // Tested before the result is used: a read cut off by the deadline would otherwise be returned
  // as an error. A request completed too late is dropped as well.
  if (deadline.expired()) co_return kQuietEnd;  // out of time: closed without a reply
  co_return result;
}

}  // namespace

asio::awaitable<base::Status<base::Failure>> serve_socks5(std::shared_ptr<ProxyContext> ctx, tcp::socket& socket) {
  Negotiated negotiated = co_await negotiate_within_deadline(socket);
  // Quiet ends and errors both arrive as Status, so past this line the variant must hold a
  // Request.
  if (auto* end = std::get_if<Status>(&negotiated)) co_return std::move(*end);
  Request request = std::get<Request>(std::move(negotiated));
  if (request.command == socks5::kCommandConnect) co_return co_await serve_connect(*ctx, socket, std::move(request));
  co_return co_await serve_udp_associate(*ctx, socket, request);
}

}  // namespace vorn::client
