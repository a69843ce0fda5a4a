#include "client/inbound/socks5_udp_relay.hpp"

#include <array>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/failure.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/inbound/socks5_udp.hpp"
#include "client/inbound/socks5_udp_source.hpp"
#include "client/game/game_policy.hpp"
#include "client/upstream_udp/tunnel_udp_association.hpp"
#include "client/route/fake_destination.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Status = base::Status<base::Failure>;
using base::use_tuple;

constexpr TunnelUdpAssociation::Labels kTunnelLabels{"open SOCKS UDP dedicated stream",
                                                     "open SOCKS UDP stream (shared pool fallback)", "socks-udp"};
// A server that never answers must not hold the client's association open.
constexpr UdpAssociationPolicy kTunnelPolicy{UdpAssociationPolicy::Streams::DedicatedThenPooled,
                                             std::chrono::seconds(10)};

base::Failure open_failure_text(UdpAssociationOpenFailure failed) {
  using Stage = UdpAssociationOpenFailure::Stage;
  switch (failed.stage) {
    case Stage::Stream: break;
    case Stage::TimedOut: return base::Failure("timed out waiting for UDP assoc ready after 10s");
    case Stage::Closed: return base::Failure("server closed UDP_ASSOCIATE stream before READY");
    case Stage::Undecodable: break;
    case Stage::Unexpected: return base::Failure("expected UDP assoc ready, got " + failed.failure.text);
  }
  return std::move(failed.failure);
}

// The three event sources of one association share this; they all run on
// the connection's strand.
struct Association {
  ProxyContext& ctx;
  tcp::socket& control;
  udp::socket relay;
  TunnelUdpAssociation tunnel;
  socks5::UdpSourceFilter sources;  // knows the client's UDP source once it has sent
  bool over = false;
  std::optional<base::Failure> error;

  void end(std::optional<base::Failure> why) {
    if (over) return;
    over = true;
    error = std::move(why);
  }
};

// One datagram from the client: false ends the association.
asio::awaitable<bool> forward_to_stream(Association& a, base::ByteSpan datagram) {
  auto parsed = socks5::parse_udp_datagram(datagram);
  if (auto* fatal = std::get_if<socks5::UdpFatal>(&parsed)) {
    a.end(base::Failure(std::move(fatal->text)));
    co_return false;
  }
  auto* d = std::get_if<socks5::UdpDatagram>(&parsed);
  if (!d) co_return true;
  // A fake address without a name, or IPv6: the datagram is dropped.
  if (!resolve_fake_destination(*a.ctx.fake_ips, d->target)) co_return true;
  const base::Destination& target = d->target;
  if (a.ctx.game_policy && a.ctx.game_policy->is_marathon_realtime_target(target, d->port)) {
    a.ctx.game_policy->playlift_unavailable(target, d->port, game::kDetailMarathonLegacyForbidden);
    co_return true;
  }
  if (auto fatal = co_await a.tunnel.send(target, d->port, d->payload)) {
    a.end(std::move(*fatal));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> client_datagrams(Association& a) {
  // One byte more than the largest UDP payload, so an oversized one shows.
  std::vector<std::uint8_t> buf(socks5::kMaxUdpPayload + 1);
  udp::endpoint from;
  while (!a.over) {
    auto [ec, n] = co_await a.relay.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (a.over) co_return;
    if (ec) {
      a.end(base::os_failure(ec));
      co_return;
    }
    // Another local program must not inject datagrams into this client's
    // association, nor redirect its replies.
    if (!a.sources.accept(from)) continue;
    if (!co_await forward_to_stream(a, base::ByteSpan(buf.data(), n))) co_return;
  }
}

asio::awaitable<void> stream_datagrams(Association& a) {
  base::Bytes reply;
  while (!a.over) {
    auto next = co_await a.tunnel.receive();
    if (a.over) co_return;
    if (next.ended()) {
      a.end(std::nullopt);  // the stream ended: not an error
      co_return;
    }
    const auto& frame = next.datagram;
    const auto& client = a.sources.client();
    if (!frame || !client) continue;
    if (auto fatal = socks5::build_udp_reply(reply, frame->target, frame->port, frame->payload)) {
      a.end(base::Failure(std::move(*fatal)));
      co_return;
    }
    auto [ec, n] = co_await a.relay.async_send_to(asio::buffer(reply), *client, use_tuple);
    if (a.over) co_return;
    if (ec) {
      a.end(base::os_failure(ec));
      co_return;
    }
    base::transport_counters().add(base::Counter::data_bytes_received, frame->payload.size());
  }
}

asio::awaitable<void> control_connection(Association& a) {
  std::array<std::uint8_t, 512> sink;
  while (!a.over) {
    auto [ec, n] = co_await a.control.async_read_some(asio::buffer(sink), use_tuple);
    if (a.over) co_return;
    if (ec == asio::error::eof) {
      co_await a.tunnel.finish();
      a.end(std::nullopt);
      co_return;
    }
    if (ec) {
      a.end(base::os_failure(ec));
      co_return;
    }
  }
}

// The receive buffer must hold at least the largest datagram, but is never
// set below the system's default: a game's burst that the default would
// hold must not be dropped by our own setting. (Asio reports the size in
// the units set_option takes, whatever the kernel doubles internally.)
void hold_largest_datagram(udp::socket& relay, asio::error_code& ec) {
  asio::socket_base::receive_buffer_size current;
  relay.get_option(current, ec);
  if (ec || current.value() >= static_cast<int>(socks5::kMaxUdpPayload)) return;
  relay.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(socks5::kMaxUdpPayload)), ec);
}

}  // namespace

asio::awaitable<Status> serve_udp_associate(ProxyContext& ctx, tcp::socket& s, const socks5::Request& request) {
  asio::error_code ec;
  const auto peer = s.remote_endpoint(ec);
  const auto local = ec ? tcp::endpoint{} : s.local_endpoint(ec);
  if (ec) co_return base::fail(base::os_failure(ec));
  udp::socket relay(s.get_executor());
  relay.open(udp::v4(), ec);
  if (!ec) hold_largest_datagram(relay, ec);
  if (!ec) relay.bind({asio::ip::address_v4::loopback(), 0}, ec);
  const auto bound = ec ? udp::endpoint{} : relay.local_endpoint(ec);
  if (ec) co_return base::fail(base::os_failure(ec));

  auto opened = co_await TunnelUdpAssociation::open(ctx.tunnels.get(), ctx.config->default_upstream_id(), kTunnelPolicy,
                                                    kTunnelLabels);
  if (!opened) co_return base::fail(open_failure_text(std::move(opened).error()));
  Association a{ctx,
                s,
                std::move(relay),
                std::move(opened).value(),
                socks5::UdpSourceFilter(request.target, request.port, peer.address(), local.address()),
                false,
                std::nullopt};

  auto reply = socks5::success_reply(bound.address(), bound.port());
  if (auto [wec, n] = co_await asio::async_write(s, asio::buffer(reply), use_tuple); wec)
    co_return base::fail(base::os_failure(wec));

  co_await (client_datagrams(a) || stream_datagrams(a) || control_connection(a));
  if (a.error) co_return base::fail(std::move(*a.error));
  co_return base::Unit{};
}

}  // namespace vorn::client
