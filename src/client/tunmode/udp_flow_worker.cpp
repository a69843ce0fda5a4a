#include "client/tunmode/udp_flow_worker.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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
#include "client/direct/direct_egress.hpp"
#include "client/direct/direct_policy.hpp"
#include "client/game/game_catalogue.hpp"
#include "client/game/game_policy.hpp"
#include "client/game/packet_signatures.hpp"
#include "client/relay/native_udp_channel.hpp"
#include "client/relay/tunnel_udp_association.hpp"
#include "client/route/process_resolver.hpp"
#include "client/route/route_decision.hpp"
#include "client/tunmode/direct_udp_flow.hpp"
#include "client/tunmode/flow_target.hpp"
#include "client/tunmode/game_p2p_candidates.hpp"
#include "client/tunmode/udp_classify.hpp"
#include "client/tunmode/udp_flow_plan.hpp"
#include "client/upstream/tunnel_open.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::client {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kReadyDeadline = std::chrono::seconds(10);
// Realtime flows keep only the newest datagram once more than this many wait.
constexpr std::size_t kStaleBacklog = 32;
constexpr auto kFragmentationSignalGap = std::chrono::milliseconds(500);
constexpr auto kDeadPathSilence = std::chrono::seconds(10);
constexpr auto kDeadPathRecentSend = std::chrono::seconds(15);

udp::endpoint to_udp(const tun::Ipv4Endpoint& e) { return udp::endpoint(asio::ip::address_v4(e.address), e.port); }

tun::Ipv4Endpoint to_tun(const udp::endpoint& e) { return {e.address().to_v4().to_uint(), e.port()}; }

// The flow as its worker keeps it.
class Flow : public std::enable_shared_from_this<Flow> {
 public:
  Flow(std::shared_ptr<const TunContext> ctx, std::shared_ptr<UdpFlowQueue> queue, tun::UdpIngressItem first,
       bool candidate, ThrottledLog& throttled, asio::any_io_executor executor)
      : ctx_(std::move(ctx)),
        queue_(std::move(queue)),
        first_(std::move(first)),
        candidate_(candidate),
        throttled_(throttled),
        idle_(executor, std::chrono::seconds(180)),
        target_(flow_target(*ctx_, first_.destination)),
        port_(first_.destination.port) {}

  asio::awaitable<void> run();

 private:
  RouteOutcome decide(const base::Destination& target, std::uint16_t port) const {
    return decide_route(*ctx_->rules, *ctx_->config, ctx_->pools, RouteRequest{target, port, process_, flags_.pinned});
  }

  asio::awaitable<void> run_direct(bool game);
  asio::awaitable<std::optional<TunnelUdpAssociation>> open_association(const std::string& upstream, bool dedicated);
  asio::awaitable<void> run_association(TunnelUdpAssociation association);
  asio::awaitable<void> uplink(TunnelUdpAssociation& association, NativeUdpChannel* native);
  asio::awaitable<void> association_downlink(TunnelUdpAssociation& association);
  asio::awaitable<void> run_native(TunnelUdpAssociation association);
  asio::awaitable<void> native_send(TunnelUdpAssociation& association, NativeUdpChannel& channel,
                                    const tun::UdpIngressItem& item);
  asio::awaitable<void> native_downlink(NativeUdpChannel& channel, std::uint32_t id);
  // Runs beside the flow's own tasks from the moment the socket opens; it
  // holds the flow, so it may outlast run().
  static asio::awaitable<void> direct_fallback_downlink(std::shared_ptr<Flow> self);
  asio::awaitable<void> watch();
  asio::awaitable<bool> send_direct_from_native(const tun::UdpIngressItem& item, const base::Destination& target,
                                                bool game_candidate);

  // Takes what waits in the queue after `item`; realtime flows keep only the
  // newest when the backlog has grown stale.
  std::vector<tun::UdpIngressItem> take_backlog(tun::UdpIngressItem item);
  void deliver(const tun::Ipv4Endpoint& source, base::ByteSpan payload);
  void end();

  std::shared_ptr<const TunContext> ctx_;
  std::shared_ptr<UdpFlowQueue> queue_;
  tun::UdpIngressItem first_;
  bool candidate_;
  ThrottledLog& throttled_;
  IdleWatch idle_;
  base::Destination target_;
  std::uint16_t port_;
  std::optional<std::string> process_;
  game::GameFlowFlags flags_;
  FlowReplies replies_;
  std::optional<GameP2pCandidates> p2p_;
  std::optional<DirectUdpSocket> direct_socket_;  // a native flow's direct sends
  std::unique_ptr<NativeUdpChannel> native_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_sent_{};
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_fragmentation_signal_{};
  std::string route_upstream_;
  bool ended_ = false;
};

void Flow::end() {
  if (ended_) return;
  ended_ = true;
  idle_.stop();
  queue_->close();
  if (native_) native_->close();
  if (direct_socket_) {
    asio::error_code ignored;
    direct_socket_->socket.close(ignored);
  }
}

void Flow::deliver(const tun::Ipv4Endpoint& source, base::ByteSpan payload) {
  last_received_ = std::chrono::steady_clock::now();
  idle_.touch();
  // An ordinary flow answers from the address the application sent to (a
  // fake address stays one); a candidate flow from each peer it reached.
  const tun::Ipv4Endpoint from = candidate_ ? source : first_.destination;
  if (candidate_ && !replies_.knows(from)) return;
  if (replies_.send(from, payload) == FlowReplies::Outcome::Closed && !candidate_) end();
}

std::vector<tun::UdpIngressItem> Flow::take_backlog(tun::UdpIngressItem item) {
  std::vector<tun::UdpIngressItem> items;
  items.push_back(std::move(item));
  for (;;) {
    bool got = false;
    queue_->try_receive([&](asio::error_code ec, tun::UdpIngressItem next) {
      if (ec) return;
      items.push_back(std::move(next));
      got = true;
    });
    if (!got) break;
  }
  if (flags_.realtime && items.size() > kStaleBacklog + 1) {
    const std::size_t dropped = items.size() - 1;
    throttled_.line(tun_udp_key::kNativeUdpDropOldest,
                    "tun-udp: relay backlog for assoc src_port=" + std::to_string(first_.source.port) + "; dropped " +
                        std::to_string(dropped) + " stale datagram(s), kept newest to cut rubber-banding");
    items.erase(items.begin(), items.end() - 1);
  }
  for (const auto& it : items) replies_.remember(it);
  return items;
}

asio::awaitable<void> Flow::watch() {
  co_await idle_.run();
  end();
}

// --- direct ----------------------------------------------------------------

asio::awaitable<void> Flow::run_direct(bool game) {
  const std::string failed =
      std::string(game ? "tun-udp: direct game UDP egress failed for " : "tun-udp: direct UDP egress failed for ") +
      endpoint_text(first_.destination) + ": ";
  if (!ctx_->direct) {
    base::err_line(failed + "direct UDP public egress requires a physical gateway");
    co_return;
  }
  DirectUdpFlowContext direct_ctx;
  direct_ctx.egress = ctx_->direct.get();
  direct_ctx.decide = [this](const base::Destination& target, std::uint16_t port) { return decide(target, port); };
  direct_ctx.target_of = [ctx = ctx_](const tun::Ipv4Endpoint& e) { return flow_target(*ctx, e); };
  direct_ctx.throttled = [this](std::string_view key, std::string line) { throttled_.line(key, line); };
  direct_ctx.pinned = flags_.pinned;
  auto error = co_await run_direct_udp_flow(std::move(first_), *queue_, replies_, std::move(direct_ctx));
  if (error) base::err_line(failed + *error);
}

// --- association -----------------------------------------------------------

asio::awaitable<std::optional<TunnelUdpAssociation>> Flow::open_association(const std::string& upstream,
                                                                            bool dedicated) {
  const std::string where = endpoint_text(first_.destination);
  auto request = cloak::VflowRequest::make(cloak::VflowCommand::UdpAssociate,
                                           base::Destination::ipv4(asio::ip::address_v4::any()), 0);
  auto opened = co_await open_tunnel(
      ctx_->tunnels.get(), dedicated ? TunnelKind::Dedicated : TunnelKind::Pooled,
      dedicated ? "tun-udp: open dedicated UDP_ASSOCIATE stream" : "tun-udp: open UDP_ASSOCIATE stream", upstream,
      std::move(request));
  if (!opened) {
    if (dedicated) {
      base::err_line("tun-udp: dedicated stream failed for " + where + " (" + opened.error().text +
                     "); refusing shared-pool fallback for realtime UDP");
    } else {
      base::err_line(opened.error().text);
    }
    co_return std::nullopt;
  }
  TunnelStream tunnel = std::move(opened).value();
  auto first = co_await tunnel.stream.read_within(kReadyDeadline);
  const std::string target = " (target=" + where + ")";
  if (!first) {
    base::err_line("tun-udp: timed out waiting for UdpAssocReady after 10s" + target +
                   " \xE2\x80\x94 server may not support UDP_ASSOCIATE or outbound UDP is blocked");
    co_return std::nullopt;
  }
  if (!first->is_data()) {
    base::err_line("tun-udp: stream closed before UdpAssocReady" + target);
    co_return std::nullopt;
  }
  auto frame = cloak::decode_control(first->chunk().bytes());
  if (!frame) {
    base::err_line("tun-udp: failed to decode UdpAssocReady" + target + ": " + frame.error().message());
    co_return std::nullopt;
  }
  const auto* ready = std::get_if<cloak::UdpAssocReady>(&*frame);
  if (!ready) {
    base::err_line("tun-udp: unexpected control frame waiting for UdpAssocReady" + target + ": " +
                   cloak::describe_control(*frame));
    co_return std::nullopt;
  }
  co_return TunnelUdpAssociation::adopt(std::move(tunnel), ready->assoc_id);
}

// Datagrams in order, first the one that started the flow; over the
// association itself, or over `native` when the flow has it.
asio::awaitable<void> Flow::uplink(TunnelUdpAssociation& association, NativeUdpChannel* native) {
  std::optional<tun::UdpIngressItem> next(std::move(first_));
  while (!ended_) {
    if (!next) {
      auto [ec, item] = co_await queue_->async_receive(base::use_tuple);
      if (ec) break;
      next.emplace(std::move(item));
    }
    idle_.touch();
    const std::vector<tun::UdpIngressItem> batch = take_backlog(std::move(*next));
    for (const tun::UdpIngressItem& item : batch) {
      if (ended_) break;
      if (native) {
        co_await native_send(association, *native, item);
        continue;
      }
      const base::Destination target = flow_target(*ctx_, item.destination);
      auto failed = co_await association.send(target, item.destination.port, item.payload);
      if (failed) end();
    }
    next.reset();
  }
  co_await association.finish();
  end();
}

asio::awaitable<void> Flow::association_downlink(TunnelUdpAssociation& association) {
  while (!ended_) {
    auto incoming = co_await association.receive();
    if (incoming.ended()) break;
    if (!incoming.datagram) continue;
    const auto* source = incoming.datagram->target.as_ipv4();
    const tun::Ipv4Endpoint from{source ? source->to_uint() : 0, incoming.datagram->port};
    deliver(from, incoming.datagram->payload);
  }
  end();
}

asio::awaitable<void> Flow::run_association(TunnelUdpAssociation association) {
  replies_.remember(first_);
  co_await (uplink(association, nullptr) && association_downlink(association) && watch());
}

// --- native ----------------------------------------------------------------

asio::awaitable<bool> Flow::send_direct_from_native(const tun::UdpIngressItem& item, const base::Destination& target,
                                                    bool game_candidate) {
  const std::string text = base::format_destination(target, item.destination.port);
  const char* prefix =
      game_candidate ? "tun-udp: direct game UDP egress failed for " : "tun-udp: direct UDP egress failed for ";
  if (!ctx_->direct) {
    base::err_line(prefix + text + " from native flow: direct UDP public egress requires a physical gateway");
    co_return false;
  }
  auto resolved = co_await direct::resolve_direct_udp_target(*ctx_->direct, target);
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

asio::awaitable<void> Flow::direct_fallback_downlink(std::shared_ptr<Flow> self) {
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

asio::awaitable<void> Flow::native_send(TunnelUdpAssociation& association, NativeUdpChannel& channel,
                                        const tun::UdpIngressItem& item) {
  const base::Destination target = flow_target(*ctx_, item.destination);
  const std::uint16_t port = item.destination.port;
  const std::string text = base::format_destination(target, port);
  // 5. The route is asked again; the flow cannot move to another upstream.
  RouteOutcome outcome = decide(target, port);
  if (outcome.kind == RouteOutcome::Kind::Block) co_return;
  if (outcome.kind == RouteOutcome::Kind::Direct && !candidate_) {
    (void)co_await send_direct_from_native(item, target, flags_.game_target);
    co_return;
  }
  if (outcome.kind == RouteOutcome::Kind::Tunnel && outcome.upstream != route_upstream_ &&
      outcome.upstream != association.upstream_id()) {
    base::err_line("tun-udp: drop native UDP datagram for " + text + " because routing switched upstream from " +
                   route_upstream_ + " to " + outcome.upstream + " within one client UDP flow");
    co_return;
  }
  // 2.
  const std::uint64_t max = ctx_->config->native_udp_max_payload;
  if (max != 0 && item.payload.size() > max) {
    const bool drop = ctx_->config->native_udp_oversized_policy == OversizedPolicy::Drop;
    base::err_line("tun-udp: native UDP oversized payload for " + text +
                   ": payload=" + std::to_string(item.payload.size()) + " bytes, max=" + std::to_string(max) +
                   ", policy=" + std::string(to_string(ctx_->config->native_udp_oversized_policy)));
    if (drop) {
      const auto now = std::chrono::steady_clock::now();
      if (last_fragmentation_signal_ == std::chrono::steady_clock::time_point{} ||
          now - last_fragmentation_signal_ >= kFragmentationSignalGap) {
        last_fragmentation_signal_ = now;
        const auto mtu =
            static_cast<std::uint16_t>(std::max<std::uint64_t>(576, std::min<std::uint64_t>(1500, max + 28)));
        replies_.remember(item);
        if (replies_.fragmentation_needed(item.destination, item.payload.size(), mtu) == FlowReplies::Outcome::Sent) {
          base::transport_counters().add(base::Counter::pmtu_blackholes_detected);
          throttled_.line(tun_udp_key::kNativeUdpPmtuSignal,
                          "tun-udp: native UDP payload " + std::to_string(item.payload.size()) +
                              "B exceeds relay max " + std::to_string(max) +
                              "B; injected ICMP frag-needed (next_hop_mtu=" + std::to_string(mtu) + ") to " +
                              endpoint_text(item.source) + " so the app shrinks instead of black-holing");
        }
      }
      co_return;
    }
  }
  // Game peer-to-peer candidates each walk their own path. The relay
  // servers are what the game falls back to: their traffic always goes
  // natively (a peer's connectivity checks are STUN too, so the port tells).
  const udp::endpoint peer = to_udp(item.destination);
  const asio::ip::address source = asio::ip::address_v4(item.source.address);
  if (p2p_ && is_relay_port(peer.port())) {
    p2p_->note_relay_activity(source, peer, item.payload.size());
  } else if (p2p_) {
    p2p_->note_candidate_decision(source, peer, item.payload.size(), true, flags_.game_target);
    switch (p2p_->outgoing(peer)) {
      case GameP2pCandidates::Route::Drop: co_return;
      case GameP2pCandidates::Route::Native: break;
      case GameP2pCandidates::Route::OpenDirectFallback: {
        if (!direct::is_safe_direct_destination(peer.address().to_v4(), peer.port()) ||
            game::is_non_public_ipv4(peer.address().to_v4())) {
          base::err_line("tun-udp: game direct fallback rejected non-public game peer " +
                         endpoint_text(item.destination));
          p2p_->direct_fallback_failed(
              peer, "game direct fallback rejected non-public game peer " + endpoint_text(item.destination));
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
        if (!had_socket) {
          asio::error_code ec;
          const udp::endpoint local = direct_socket_->socket.local_endpoint(ec);
          base::err_line("tun-udp: game P2P direct fallback socket active: client_local_port=" +
                         std::to_string(first_.source.port) + ", first_peer=" + endpoint_text(item.destination) +
                         ", direct_socket_local=" + base::SocketAddress{local.address(), local.port()}.to_string());
          p2p_->direct_fallback_opened(peer, base::SocketAddress{local.address(), local.port()}.to_string());
        } else {
          p2p_->direct_fallback_opened(peer, "");
        }
        co_return;
      }
      case GameP2pCandidates::Route::Direct:
        if (!co_await send_direct_from_native(item, target, true))
          p2p_->direct_fallback_failed(peer, "direct send failed");
        co_return;
    }
  }
  // 4.
  const auto now = std::chrono::steady_clock::now();
  if (flags_.realtime && last_sent_ != std::chrono::steady_clock::time_point{} &&
      now - last_sent_ < kDeadPathRecentSend && now - last_received_ >= kDeadPathSilence) {
    throttled_.line(tun_udp_key::kNativeUdpDeadPath,
                    "tun-udp: native UDP relay assoc_id=" + std::to_string(association.id()) +
                        " src_port=" + std::to_string(first_.source.port) + " silent for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last_received_).count()) +
                        "s despite outgoing traffic; outer path may be dropped");
  }
  auto failed = co_await channel.send(association.id(), target, port, item.payload);
  if (failed) {
    base::err_line("tun-udp: native UDP side-channel failed for " + text + ": " + *failed);
    co_return;
  }
  last_sent_ = now;
  base::transport_counters().add(base::Counter::data_bytes_sent, item.payload.size());
}

asio::awaitable<void> Flow::native_downlink(NativeUdpChannel& channel, std::uint32_t id) {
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

asio::awaitable<void> Flow::run_native(TunnelUdpAssociation association) {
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
  co_await (uplink(association, native_.get()) && native_downlink(*native_, association.id()) &&
            association_downlink(association) && watch());
  if (p2p_) {
    base::err_line(
        p2p_->summary(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)));
  }
}

asio::awaitable<void> Flow::run() {
  base::transport_counters().add(base::Counter::tun_udp_flows_opened);
  UdpFlowFacts facts{first_.destination, target_, first_.payload, {}, {}};
  facts.process = [this]() -> std::optional<std::string> {
    if (!ctx_->processes) return std::nullopt;
    const SocketEnd remote{asio::ip::address_v4(first_.destination.address), first_.destination.port};
    auto owner = ctx_->processes->lookup(asio::ip::address_v4(first_.source.address), first_.source.port, remote);
    if (!owner) return std::nullopt;
    return std::move(owner->name);
  };
  facts.route = [this](const std::optional<std::string>& process, bool pinned) {
    return decide_route(*ctx_->rules, *ctx_->config, ctx_->pools, RouteRequest{target_, port_, process, pinned});
  };
  UdpFlowPlan plan = plan_udp_flow(facts, *ctx_->game_policy, *ctx_->config, throttled_);
  process_ = std::move(plan.process);
  flags_ = plan.flags;
  idle_.set_limit(flags_.idle_timeout());
  route_upstream_ = plan.upstream;
  switch (plan.mode) {
    case UdpFlowMode::Dropped: break;
    case UdpFlowMode::Direct: co_await run_direct(false); break;
    case UdpFlowMode::DirectGame: co_await run_direct(true); break;
    case UdpFlowMode::Association:
    case UdpFlowMode::DedicatedAssociation:
    case UdpFlowMode::Native: {
      auto association = co_await open_association(plan.upstream, plan.mode != UdpFlowMode::Association);
      if (!association) break;
      if (plan.mode == UdpFlowMode::Native) co_await run_native(std::move(*association));
      else co_await run_association(std::move(*association));
      break;
    }
  }
  end();
}

}  // namespace

asio::awaitable<void> run_udp_flow_worker(std::shared_ptr<const TunContext> ctx, std::shared_ptr<UdpFlowQueue> queue,
                                          tun::UdpIngressItem first, bool candidate, ThrottledLog& throttled) {
  auto executor = co_await asio::this_coro::executor;
  auto flow =
      std::make_shared<Flow>(std::move(ctx), std::move(queue), std::move(first), candidate, throttled, executor);
  co_await flow->run();
}

}  // namespace vorn::client
