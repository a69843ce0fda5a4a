// The native path of a TUN UDP flow: datagrams sealed onto the native UDP
// side channel under the association's id, each asked the route again,
// checked for size (fragmentation-needed for what cannot go) and, for game
// peer-to-peer candidates, steered natively, directly or not at all.
#include <algorithm>
#include <string>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/os_error.hpp"
#include "base/output.hpp"
#include "base/socket_address.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/egress/direct_egress.hpp"
#include "client/egress/direct_policy.hpp"
#include "client/game/game_catalogue.hpp"
#include "client/game/packet_signatures.hpp"
#include "client/tunmode/flow_target.hpp"
#include "client/tunmode/udp_flow.hpp"

namespace vorn::client {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kFragmentationSignalGap = std::chrono::milliseconds(500);
constexpr auto kDeadPathSilence = std::chrono::seconds(10);
constexpr auto kDeadPathRecentSend = std::chrono::seconds(15);

udp::endpoint to_udp(const tun::Ipv4Endpoint& e) { return udp::endpoint(asio::ip::address_v4(e.address), e.port); }

tun::Ipv4Endpoint to_tun(const udp::endpoint& e) { return {e.address().to_v4().to_uint(), e.port()}; }

}  // namespace

asio::awaitable<bool> UdpFlow::send_direct_from_native(const tun::UdpIngressItem& item, const base::Destination& target,
                                                       bool game_candidate) {
  const std::string text = base::format_destination(target, item.destination.port);
  const char* prefix =
      game_candidate ? "tun-udp: direct game UDP egress failed for " : "tun-udp: direct UDP egress failed for ";
  if (!ctx_->direct) {
    base::err_line(prefix + text + " from native flow: direct UDP public egress requires a physical gateway");
    co_return false;
  }
  auto resolved = co_await egress::resolve_direct_udp_target(*ctx_->direct, target);
  if (!resolved) {
    base::err_line(prefix + text + " from native flow: " + resolved.error());
    co_return false;
  }
  const udp::endpoint to(*resolved, item.destination.port);
  if (!direct_socket_) {
    auto opened = co_await open_direct_udp_socket(*ctx_->direct, to, item.source.port);
    if (!opened) {
      base::err_line(prefix + text + " from native flow: " + opened.error());
      co_return false;
    }
    direct_socket_.emplace(std::move(opened).value());
    asio::co_spawn(co_await asio::this_coro::executor, direct_fallback_downlink(shared_from_this()), asio::detached);
  } else {
    auto ready = prepare_direct_udp_send(*ctx_->direct, direct_socket_->socket, *resolved);
    if (!ready) {
      base::err_line(prefix + text + " from native flow: " + ready.error());
      co_return false;
    }
  }
  auto [ec, n] = co_await direct_socket_->socket.async_send_to(asio::buffer(item.payload), to, base::use_tuple);
  if (ec) {
    base::err_line(prefix + text + " from native flow: " + base::os_error_text(ec));
    co_return false;
  }
  base::transport_counters().add(base::Counter::data_bytes_sent, n);
  co_return true;
}

asio::awaitable<void> UdpFlow::direct_fallback_downlink(std::shared_ptr<UdpFlow> self) {
  base::Bytes buffer(kDirectUdpReceiveBuffer);
  udp::endpoint sender;
  while (!self->ended_ && self->direct_socket_) {
    auto [ec, n] =
        co_await self->direct_socket_->socket.async_receive_from(asio::buffer(buffer), sender, base::use_tuple);
    if (ec) break;
    if (self->p2p_ && !self->p2p_->direct_reply(sender)) continue;
    self->deliver(to_tun(sender), base::ByteSpan(buffer.data(), n));
  }
}

UdpFlow::NativeRoute UdpFlow::native_reroute(const tun::UdpIngressItem& item, const base::Destination& target,
                                             const TunnelUdpAssociation& association) const {
  // The route is asked again; the flow cannot move to another upstream.
  const std::uint16_t port = item.destination.port;
  RouteOutcome outcome = decide(target, port);
  if (outcome.kind == RouteOutcome::Kind::Block) return NativeRoute::Drop;
  if (outcome.kind == RouteOutcome::Kind::Direct && !candidate_) return NativeRoute::Direct;
  if (outcome.kind == RouteOutcome::Kind::Tunnel && outcome.upstream != route_upstream_ &&
      outcome.upstream != association.upstream_id()) {
    base::err_line("tun-udp: drop native UDP datagram for " + base::format_destination(target, port) +
                   " because routing switched upstream from " + route_upstream_ + " to " + outcome.upstream +
                   " within one client UDP flow");
    return NativeRoute::Drop;
  }
  return NativeRoute::Native;
}

bool UdpFlow::drop_oversized(const tun::UdpIngressItem& item) {
  const std::uint64_t max = ctx_->config->native_udp_max_payload;
  if (max == 0 || item.payload.size() <= max) return false;
  const OversizedPolicy policy = ctx_->config->native_udp_oversized_policy;
  base::err_line("tun-udp: native UDP oversized payload for " +
                 base::format_destination(flow_target(*ctx_, item.destination), item.destination.port) +
                 ": payload=" + std::to_string(item.payload.size()) + " bytes, max=" + std::to_string(max) +
                 ", policy=" + std::string(to_string(policy)));
  if (policy != OversizedPolicy::Drop) return false;
  // The application hears at most one fragmentation-needed per gap.
  const auto now = std::chrono::steady_clock::now();
  if (last_fragmentation_signal_ != std::chrono::steady_clock::time_point{} &&
      now - last_fragmentation_signal_ < kFragmentationSignalGap)
    return true;
  last_fragmentation_signal_ = now;
  const auto mtu = static_cast<std::uint16_t>(std::max<std::uint64_t>(576, std::min<std::uint64_t>(1500, max + 28)));
  replies_.remember(item);
  if (replies_.fragmentation_needed(item.destination, item.payload.size(), mtu) != FlowReplies::Outcome::Sent)
    return true;
  base::transport_counters().add(base::Counter::pmtu_blackholes_detected);
  throttled_.line_built(tun_udp_key::kNativeUdpPmtuSignal, [&] {
    return "tun-udp: native UDP payload " + std::to_string(item.payload.size()) + "B exceeds relay max " +
           std::to_string(max) + "B; injected ICMP frag-needed (next_hop_mtu=" + std::to_string(mtu) + ") to " +
           endpoint_text(item.source) + " so the app shrinks instead of black-holing";
  });
  return true;
}

// Game peer-to-peer candidates each walk their own path. The relay servers
// are what the game falls back to: their traffic always goes natively (a
// peer's connectivity checks are STUN too, so the port tells).
asio::awaitable<bool> UdpFlow::steer_candidate(const tun::UdpIngressItem& item, const base::Destination& target) {
  const udp::endpoint peer = to_udp(item.destination);
  const asio::ip::address source = asio::ip::address_v4(item.source.address);
  if (is_relay_port(peer.port())) {
    p2p_->note_relay_activity(source, peer, item.payload.size());
    co_return true;
  }
  p2p_->note_candidate_decision(source, peer, item.payload.size(), true, flags_.game_target);
  switch (p2p_->outgoing(peer)) {
    case GameP2pCandidates::Route::Drop: co_return false;
    case GameP2pCandidates::Route::Native: co_return true;
    case GameP2pCandidates::Route::OpenDirectFallback: co_await open_candidate_fallback(item, target, peer); break;
    case GameP2pCandidates::Route::Direct:
      if (!co_await send_direct_from_native(item, target, true))
        p2p_->direct_fallback_failed(peer, "direct send failed");
      break;
  }
  co_return false;
}

asio::awaitable<void> UdpFlow::open_candidate_fallback(const tun::UdpIngressItem& item, const base::Destination& target,
                                                       const udp::endpoint& peer) {
  if (!egress::is_safe_direct_destination(peer.address().to_v4(), peer.port()) ||
      game::is_non_public_ipv4(peer.address().to_v4())) {
    const std::string refused = "game direct fallback rejected non-public game peer " + endpoint_text(item.destination);
    base::err_line("tun-udp: " + refused);
    p2p_->direct_fallback_failed(peer, refused);
    co_return;
  }
  if (!ctx_->direct) {
    p2p_->direct_fallback_failed(peer, "game direct fallback socket unavailable");
    co_return;
  }
  const bool had_socket = direct_socket_.has_value();
  if (!co_await send_direct_from_native(item, target, true)) {
    p2p_->direct_fallback_failed(peer, "game direct fallback socket unavailable");
    co_return;
  }
  if (had_socket) {
    p2p_->direct_fallback_opened(peer, "");
    co_return;
  }
  asio::error_code ec;
  const udp::endpoint local = direct_socket_->socket.local_endpoint(ec);
  const std::string local_text = base::SocketAddress{local.address(), local.port()}.to_string();
  base::err_line(
      "tun-udp: game P2P direct fallback socket active: client_local_port=" + std::to_string(first_.source.port) +
      ", first_peer=" + endpoint_text(item.destination) + ", direct_socket_local=" + local_text);
  p2p_->direct_fallback_opened(peer, local_text);
}

// Sent recently, heard nothing for a while: the outer path may be dropped.
void UdpFlow::warn_dead_path(std::uint32_t id, std::chrono::steady_clock::time_point now) {
  if (!flags_.realtime || last_sent_ == std::chrono::steady_clock::time_point{} ||
      now - last_sent_ >= kDeadPathRecentSend || now - last_received_ < kDeadPathSilence)
    return;
  throttled_.line_built(tun_udp_key::kNativeUdpDeadPath, [&] {
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - last_received_).count();
    return "tun-udp: native UDP relay assoc_id=" + std::to_string(id) +
           " src_port=" + std::to_string(first_.source.port) + " silent for " + std::to_string(silent) +
           "s despite outgoing traffic; outer path may be dropped";
  });
}

asio::awaitable<void> UdpFlow::native_send(TunnelUdpAssociation& association, NativeUdpChannel& channel,
                                           const tun::UdpIngressItem& item) {
  const base::Destination target = flow_target(*ctx_, item.destination);
  switch (native_reroute(item, target, association)) {
    case NativeRoute::Drop: co_return;
    case NativeRoute::Direct: (void)co_await send_direct_from_native(item, target, flags_.game_target); co_return;
    case NativeRoute::Native: break;
  }
  if (drop_oversized(item)) co_return;
  if (p2p_ && !co_await steer_candidate(item, target)) co_return;
  const auto now = std::chrono::steady_clock::now();
  warn_dead_path(association.id(), now);
  const std::uint16_t port = item.destination.port;
  auto failed = co_await channel.send(association.id(), target, port, item.payload);
  if (failed) {
    base::err_line("tun-udp: native UDP side-channel failed for " + base::format_destination(target, port) + ": " +
                   *failed);
    co_return;
  }
  last_sent_ = now;
  base::transport_counters().add(base::Counter::data_bytes_sent, item.payload.size());
}

bool UdpFlow::send_native_now(TunnelUdpAssociation& association, const tun::UdpIngressItem& item) {
  if (ended_ || !native_) return false;
  const std::uint64_t max = ctx_->config->native_udp_max_payload;
  if (max != 0 && item.payload.size() > max) return false;
  const base::Destination target = flow_target(*ctx_, item.destination);
  // A candidate's datagram to one of the game's relays always goes natively;
  // one to a peer may be steered to a direct send, the worker's way.
  if (p2p_ && !is_relay_port(item.destination.port)) return false;
  const NativeRoute route = native_reroute(item, target, association);
  if (route == NativeRoute::Direct) return false;
  const auto now = std::chrono::steady_clock::now();
  base::Result<bool, std::string> sent = true;
  if (route == NativeRoute::Native) {
    sent = native_->send_now(association.id(), target, item.destination.port, item.payload);
    if (sent && !*sent) return false;
  }
  // Taken: what the uplink does for every datagram it takes.
  idle_.touch();
  replies_.remember(item);
  if (board_entry_) board_entry_->tally()->add_sent(item.payload.size());
  if (route == NativeRoute::Drop) return true;
  if (p2p_)
    p2p_->note_relay_activity(asio::ip::address_v4(item.source.address), to_udp(item.destination), item.payload.size());
  warn_dead_path(association.id(), now);
  if (!sent) {
    base::err_line("tun-udp: native UDP side-channel failed for " +
                   base::format_destination(target, item.destination.port) + ": " + sent.error());
    return true;
  }
  last_sent_ = now;
  base::transport_counters().add(base::Counter::data_bytes_sent, item.payload.size());
  return true;
}

asio::awaitable<void> UdpFlow::native_downlink(NativeUdpChannel& channel, std::uint32_t id) {
  const std::string local =
      base::SocketAddress{channel.local_endpoint().address(), channel.local_endpoint().port()}.to_string();
  for (;;) {
    auto reply = co_await channel.receive(id);
    if (!reply) break;
    const auto* source = reply->source.as_ipv4();
    const tun::Ipv4Endpoint from{source ? source->to_uint() : 0, reply->port};
    if (p2p_) p2p_->native_reply(to_udp(from), local);
    deliver(from, reply->payload);
  }
  end();
}

asio::awaitable<void> UdpFlow::run_native(TunnelUdpAssociation association) {
  const std::string where = endpoint_text(first_.destination);
  auto endpoint = native_udp_endpoint(*ctx_->config, association.upstream_id());
  std::optional<std::string> failure;
  if (!endpoint) {
    failure = "native UDP side-channel unavailable: " + endpoint.error();
  } else {
    const auto& upstreams = ctx_->config->upstreams;
    auto upstream = std::find_if(upstreams.begin(), upstreams.end(),
                                 [&](const UpstreamConfig& u) { return u.id == association.upstream_id(); });
    auto executor = co_await asio::this_coro::executor;
    auto opened = NativeUdpChannel::open(executor, *endpoint, upstream->uuid);
    if (!opened) failure = "native UDP side-channel unavailable: " + opened.error();
    else native_ = std::move(opened).value();
    if (native_ && ctx_->config->native_udp_duplicate)
      native_->send_copies(std::chrono::microseconds(ctx_->config->native_udp_duplicate_gap_us));
  }
  if (failure) {
    base::err_line("tun-udp: native UDP side-channel failed for " + where + ": " + *failure);
    co_return;
  }
  const udp::endpoint local = native_->local_endpoint();
  base::err_line("tun-udp: native UDP side-channel active: assoc_id=" + std::to_string(association.id()) +
                 ", client_local_port=" + std::to_string(first_.source.port) + ", target=" + where +
                 ", payload=" + std::to_string(first_.payload.size()) +
                 " bytes, native_socket_local=" + base::SocketAddress{local.address(), local.port()}.to_string() +
                 ", upstream=" + association.upstream_id());
  if (candidate_) {
    p2p_.emplace(GameP2pSettings::from_config(*ctx_->config), association.id(), first_.source.port,
                 base::system_clock(), throttled_, LineSink{});
  }
  replies_.remember(first_);
  if (lane_)
    lane_->attach([this, &association](const tun::UdpIngressItem& item) { return send_native_now(association, item); });
  co_await (uplink(association, native_.get()) && native_downlink(*native_, association.id()) &&
            association_downlink(association) && watch());
  if (lane_) lane_->detach();
  if (p2p_) {
    base::err_line(
        p2p_->summary(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)));
  }
}

}  // namespace vorn::client
