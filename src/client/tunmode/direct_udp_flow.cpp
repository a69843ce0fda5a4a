#include "client/tunmode/direct_udp_flow.hpp"

#include <map>
#include <set>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/os_error.hpp"
#include "base/output.hpp"
#include "base/socket_address.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/direct/direct_policy.hpp"
#include "client/game/packet_signatures.hpp"
#include "platform/physical_link.hpp"

namespace vorn::client {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

std::uint64_t endpoint_key(const udp::endpoint& e) {
  return (std::uint64_t{e.address().to_v4().to_uint()} << 16) | e.port();
}

struct FlowState {
  FlowState(asio::any_io_executor executor, UdpFlowQueue& q, FlowReplies& r, DirectUdpFlowContext c, DirectUdpSocket s)
      : ctx(std::move(c)), queue(q), replies(r), socket(std::move(s)), idle(executor, ctx.idle) {}

  DirectUdpFlowContext ctx;
  UdpFlowQueue& queue;
  FlowReplies& replies;
  DirectUdpSocket socket;
  std::set<std::uint32_t> routed;
  // Where a datagram really went → the destination the application used.
  std::map<std::uint64_t, tun::Ipv4Endpoint> peers;
  IdleWatch idle;
  bool first_signature = false;
  std::optional<std::string> error;

  void end() {
    idle.stop();
    queue.close();
    asio::error_code ignored;
    socket.socket.close(ignored);
  }
};

std::string target_text(const base::Destination& target, std::uint16_t port) {
  return base::format_destination(target, port);
}

// One later datagram: every check again, since the flow cannot change path.
asio::awaitable<void> send_later(FlowState& s, const tun::UdpIngressItem& item) {
  const base::Destination target = s.ctx.target_of(item.destination);
  const std::uint16_t port = item.destination.port;
  const std::string text = target_text(target, port);
  const RouteOutcome outcome = s.ctx.decide(target, port);
  if (outcome.kind == RouteOutcome::Kind::Block) co_return;
  const asio::ip::address_v4* ipv4 = target.as_ipv4();
  if (outcome.kind == RouteOutcome::Kind::Tunnel) {
    if (ipv4 && direct::is_private_or_local(*ipv4)) {
      s.ctx.throttled("never_tunnel_udp_drop", "tun-udp: direct UDP requested for private/local target " + text +
                                                   "; dropped because direct UDP egress is not implemented");
    } else {
      base::err_line("tun-udp: drop datagram for " + text + " because direct UDP flow cannot switch to VORN upstream " +
                     outcome.upstream);
    }
    co_return;
  }
  if (!direct::admits_direct_udp(target, port, item.payload, s.ctx.pinned, s.first_signature)) {
    s.ctx.throttled("direct_udp_drop", std::string("tun-udp: direct UDP requested for ") + text + " " +
                                           direct::direct_drop_kind(target) +
                                           "; dropped because direct UDP egress is not implemented");
    co_return;
  }
  auto resolved = co_await direct::resolve_direct_udp_target(*s.ctx.egress, target);
  if (!resolved) {
    base::err_line("tun-udp: direct UDP target resolution failed for " + text + ": " + resolved.error());
    co_return;
  }
  const asio::ip::address_v4 address = *resolved;
  if (!direct::is_safe_direct_destination(address, port)) {
    base::err_line("tun-udp: drop unsafe direct UDP target " + text + "; never tunneling it");
    co_return;
  }
  if (s.routed.insert(address.to_uint()).second) {
    auto ready = prepare_direct_udp_send(*s.ctx.egress, s.socket.socket, address);
    if (!ready) {
      s.routed.erase(address.to_uint());
      base::err_line("tun-udp: direct route setup failed for " + text + ": " + ready.error());
      co_return;
    }
  }
  const udp::endpoint to(address, port);
  s.peers[endpoint_key(to)] = item.destination;
  auto [ec, n] = co_await s.socket.socket.async_send_to(asio::buffer(item.payload), to, base::use_tuple);
  if (ec) {
    base::err_line("tun-udp: direct UDP send failed for " + text + ": " + base::os_error_text(ec));
    co_return;
  }
  base::transport_counters().add(base::Counter::data_bytes_sent, n);
}

asio::awaitable<void> uplink(FlowState& s) {
  while (!s.idle.stopped()) {
    auto [ec, item] = co_await s.queue.async_receive(base::use_tuple);
    if (ec) break;
    s.idle.touch();
    s.replies.remember(item);
    co_await send_later(s, item);
  }
  s.end();
}

asio::awaitable<void> downlink(FlowState& s) {
  base::Bytes buffer(kDirectUdpReceiveBuffer);
  udp::endpoint sender;
  for (;;) {
    auto [ec, n] = co_await s.socket.socket.async_receive_from(asio::buffer(buffer), sender, base::use_tuple);
    if (ec) {
      if (!s.idle.stopped()) s.error = base::os_error_text(ec);
      break;
    }
    s.idle.touch();
    auto peer = s.peers.find(endpoint_key(sender));
    if (peer == s.peers.end()) {
      s.ctx.throttled("direct_udp_unknown_reply_peer",
                      "tun-udp: drop direct UDP reply from unexpected peer " +
                          base::SocketAddress{sender.address(), sender.port()}.to_string() +
                          "; known_peers=" + std::to_string(s.peers.size()));
      continue;
    }
    if (s.replies.send(peer->second, base::ByteSpan(buffer.data(), n)) == FlowReplies::Outcome::Closed) break;
  }
  s.end();
}

asio::awaitable<void> watch(FlowState& s) {
  co_await s.idle.run();
  s.end();
}

}  // namespace

base::Status<std::string> prepare_direct_udp_send(const direct::DirectEgress& egress, udp::socket& socket,
                                                  asio::ip::address_v4 address) {
  if (auto reach = direct::check_direct_udp_reach(egress, address); !reach) return reach;
  if (auto ec = platform::leave_by_physical_link(socket, address); ec) return base::fail(base::os_error_text(ec));
  return base::Unit{};
}

asio::awaitable<base::Result<DirectUdpSocket, std::string>> open_direct_udp_socket(const direct::DirectEgress& egress,
                                                                                   udp::endpoint first,
                                                                                   std::uint16_t application_port) {
  if (!first.address().is_v4()) co_return base::fail(std::string("direct UDP egress supports IPv4 targets only"));
  const asio::ip::address_v4 address = first.address().to_v4();
  auto reach = direct::check_direct_udp_reach(egress, address);
  if (!reach) co_return base::fail(std::move(reach).error());
  // Named before use (docs/ARCHITECTURE.md, coroutine rules).
  auto executor = co_await asio::this_coro::executor;
  DirectUdpSocket opened{udp::socket(executor)};
  asio::error_code ec;
  opened.socket.open(udp::v4(), ec);
  if (ec) co_return base::fail(base::os_error_text(ec));
  auto ready = prepare_direct_udp_send(egress, opened.socket, address);
  if (!ready) co_return base::fail(std::move(ready).error());
  opened.socket.bind(udp::endpoint(asio::ip::address_v4::any(), application_port), ec);
  if (ec) {
    base::err_line("tun-udp: direct UDP could not bind app source port " + std::to_string(application_port) + " (" +
                   base::os_error_text(ec) + "); using an ephemeral physical UDP port");
    opened.socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return base::fail(base::os_error_text(ec));
  }
  co_return std::move(opened);
}

asio::awaitable<std::optional<std::string>> run_direct_udp_flow(tun::UdpIngressItem first, UdpFlowQueue& queue,
                                                                FlowReplies& replies, DirectUdpFlowContext ctx) {
  const base::Destination target = ctx.target_of(first.destination);
  const std::uint16_t port = first.destination.port;
  replies.remember(first);
  auto resolved = co_await direct::resolve_direct_udp_target(*ctx.egress, target);
  if (!resolved) co_return std::move(resolved).error();
  const bool first_signature = game::is_game_payload_signature(first.payload);
  const asio::ip::address_v4 address = *resolved;
  if (!direct::is_safe_direct_destination(address, port)) {
    base::err_line("tun-udp: drop unsafe direct UDP target " + target_text(target, port) + "; never tunneling it");
    co_return std::nullopt;
  }
  auto opened = co_await open_direct_udp_socket(*ctx.egress, udp::endpoint(address, port), first.source.port);
  if (!opened) co_return std::move(opened).error();
  auto executor = co_await asio::this_coro::executor;
  FlowState s(executor, queue, replies, std::move(ctx), std::move(opened).value());
  s.first_signature = first_signature;
  s.routed.insert(address.to_uint());
  asio::error_code ec;
  const udp::endpoint local = s.socket.socket.local_endpoint(ec);
  if (ec) co_return base::os_error_text(ec);
  base::err_line("tun-udp: direct UDP egress active: client_local_port=" + std::to_string(first.source.port) +
                 ", target=" + target_text(target, port) +
                 ", direct_socket_local=" + base::SocketAddress{local.address(), local.port()}.to_string());
  const udp::endpoint to(address, port);
  s.peers[endpoint_key(to)] = first.destination;
  auto [sent_ec, n] = co_await s.socket.socket.async_send_to(asio::buffer(first.payload), to, base::use_tuple);
  if (sent_ec) co_return base::os_error_text(sent_ec);
  base::transport_counters().add(base::Counter::data_bytes_sent, n);
  co_await (uplink(s) && downlink(s) && watch(s));
  co_return s.error;
}

}  // namespace vorn::client
