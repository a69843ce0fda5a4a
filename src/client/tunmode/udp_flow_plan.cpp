#include "client/tunmode/udp_flow_plan.hpp"

#include "base/ipv4_scope.hpp"
#include "base/output.hpp"
#include "client/egress/direct_policy.hpp"
#include "client/game/game_catalogue.hpp"
#include "client/game/packet_signatures.hpp"
#include "client/tunmode/flow_target.hpp"

namespace vorn::client {
namespace {

using game::GameDecision;
using game::GameReason;

constexpr base::Ipv4Scopes kDiscoveryScopes{base::Ipv4Scope::Multicast, base::Ipv4Scope::Broadcast,
                                            base::Ipv4Scope::AdapterBroadcast};

bool is_local_discovery(const tun::Ipv4Endpoint& destination) {
  return base::in_scopes(destination.address, kDiscoveryScopes) || game::is_local_discovery_port(destination.port);
}

class Planner {
 public:
  Planner(const UdpFlowFacts& facts, game::GamePolicy& policy, const ClientConfig& config, ThrottledLog& throttled,
          const LineSink& err)
      : facts_(facts), policy_(policy), config_(config), throttled_(throttled), err_(err) {}

  UdpFlowPlan plan();

 private:
  const game::GamePolicySettings& settings() const { return policy_.settings(); }
  const base::Destination& target() const { return facts_.target; }
  std::uint16_t port() const { return facts_.destination.port; }
  std::string target_text() const { return base::format_destination(target(), port()); }
  void say(const std::string& line) const {
    if (err_) err_(line);
    else base::err_line(line);
  }
  void drop_decision(GameReason reason) {
    policy_.log_decision(plan_.process, target(), port(), {GameDecision::Drop, reason});
  }
  UdpFlowPlan dropped() {
    plan_.mode = UdpFlowMode::Dropped;
    plan_.upstream.clear();
    return std::move(plan_);
  }
  UdpFlowPlan take(UdpFlowMode mode, std::string upstream = {}) {
    plan_.mode = mode;
    plan_.upstream = std::move(upstream);
    return std::move(plan_);
  }
  UdpFlowPlan tunnel(std::string upstream);

  const UdpFlowFacts& facts_;
  game::GamePolicy& policy_;
  const ClientConfig& config_;
  ThrottledLog& throttled_;
  const LineSink& err_;
  UdpFlowPlan plan_;
};

UdpFlowPlan Planner::plan() {
  if (is_local_discovery(facts_.destination)) {
    say("tun-udp: drop local discovery/broadcast packet to " + endpoint_text(facts_.destination));
    return dropped();
  }
  if (policy_.is_quic_to_block(target(), port(), facts_.first_payload)) {
    throttled_.line(tun_udp_key::kGenericUdp443Drop,
                    "tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS");
    return dropped();
  }
  if (facts_.process) plan_.process = facts_.process();
  plan_.flags = policy_.classify_flow(plan_.process, target(), port(), facts_.first_payload);
  const game::GameFlowFlags& flags = plan_.flags;
  if (flags.native_udp_decided() && !settings().native_udp_game_realtime_enabled &&
      !settings().game_realtime_udp_over_tunnel) {
    drop_decision(GameReason::NativeUdpDisabled);
    policy_.playlift_unavailable(target(), port(), game::kDetailNativeUdpUnavailable);
    return dropped();
  }
  RouteOutcome outcome = facts_.route(plan_.process, flags.pinned);
  switch (outcome.kind) {
    case RouteOutcome::Kind::Block: drop_decision(GameReason::RouteBlock); return dropped();
    case RouteOutcome::Kind::Tunnel: return tunnel(std::move(outcome.upstream));
    case RouteOutcome::Kind::Direct: break;
  }
  // Realtime game and voice traffic keeps its encrypted path even when the
  // rules send the target direct.
  const bool keep_on_tunnel =
      flags.realtime_over_tunnel ||
      ((flags.pinned || flags.native_udp_decided()) && settings().native_udp_game_realtime_enabled) ||
      (flags.discord_process && settings().native_udp_enabled);
  if (keep_on_tunnel) return tunnel(config_.default_upstream_id());
  if (egress::admits_direct_udp(target(), port(), facts_.first_payload, flags.pinned)) return take(UdpFlowMode::Direct);
  if (flags.game_target) {
    drop_decision(GameReason::DirectEgressUnavailable);
    policy_.playlift_unavailable(target(), port(), game::kDetailDirectEgressUnavailable);
    return dropped();
  }
  throttled_.line(tun_udp_key::kDirectUdpDrop, "tun-udp: direct UDP requested for " + target_text() + " " +
                                                   egress::direct_drop_kind(target()) +
                                                   "; dropped because direct UDP egress is not implemented");
  return dropped();
}

UdpFlowPlan Planner::tunnel(std::string upstream) {
  const game::GameFlowFlags& flags = plan_.flags;
  const asio::ip::address_v4* ipv4 = target().as_ipv4();
  const std::string* name = target().as_domain();
  // Valve and RakNet game handshakes go direct unless PlayLift is set up.
  const bool valve_target =
      game::is_valve_port(port()) && ((ipv4 && game::is_valve_network(*ipv4)) || (name && game::is_steam_name(*name)));
  if (!flags.pinned && settings().playlift_process_names.empty() &&
      (valve_target || game::is_game_payload_signature(facts_.first_payload)))
    return take(UdpFlowMode::DirectGame);
  if (flags.game_target && !flags.realtime_over_tunnel && !settings().native_udp_game_realtime_enabled) {
    policy_.playlift_unavailable(target(), port(), game::kDetailNativeUdpDisabledForPlaylift);
    return dropped();
  }
  if (ipv4 && egress::is_private_or_local(*ipv4)) {
    throttled_.line(tun_udp_key::kNeverTunnelUdpDrop, "tun-udp: direct UDP requested for private/local target " +
                                                          target_text() +
                                                          "; dropped because direct UDP egress is not implemented");
    return dropped();
  }
  if (flags.realtime && !flags.realtime_over_tunnel && settings().native_udp_enabled)
    return take(UdpFlowMode::Native, std::move(upstream));
  if (flags.game_target && !flags.realtime_over_tunnel) {
    drop_decision(GameReason::NativeUdpDisabled);
    policy_.playlift_unavailable(target(), port(), game::kDetailNativeUdpUnavailable);
    return dropped();
  }
  if (!flags.realtime) return take(UdpFlowMode::Association, std::move(upstream));
  say("tun-udp: realtime target " + target_text() + " is using VORN UDP_ASSOCIATE (reliable tunnel)");
  if (policy_.is_marathon_realtime_target(target(), port()) && !flags.realtime_over_tunnel) {
    policy_.refuse_legacy_udp_associate(plan_.process, target(), port());
    return dropped();
  }
  return take(UdpFlowMode::DedicatedAssociation, std::move(upstream));
}

}  // namespace

UdpFlowPlan plan_udp_flow(const UdpFlowFacts& facts, game::GamePolicy& policy, const ClientConfig& config,
                          ThrottledLog& throttled, const LineSink& err) {
  return Planner(facts, policy, config, throttled, err).plan();
}

}  // namespace vorn::client
