/*
 * Sorts UDP flows into game, voice and ordinary traffic from the process name, target, port and
 * first payload, and writes the lines that report it. The constructor derives one profile switch
 * from the configured process names, and both decide and is_marathon_realtime_target need it to be
 * on. classify_flow runs the predicates and decide once and packs their answers into one set of
 * flags. The logging methods run separately, on what the caller hands them. Classification reads
 * only members that stay fixed after construction; the decision log and the shared atomic count
 * are what changes later.
 */
#include "client/game/game_policy.hpp"

#include <stdexcept>
#include <utility>

#include "base/output.hpp"
#include "base/printable.hpp"
#include "client/game/game_catalogue.hpp"
#include "client/game/packet_signatures.hpp"

namespace vorn::client::game {
namespace {

// Folds ASCII only and ignores the locale, so other bytes in a process name must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Folds the first argument only. An upper-case letter in lowercase_b can never match, so that side
// must be lowercased beforehand, as from_config does for the configured names.
bool equals_nocase(std::string_view a, std::string_view lowercase_b) {
  if (a.size() != lowercase_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lowercase_b[i]) return false;
  return true;
}

// An empty name is no name: the owner of the socket is unknown.
std::optional<std::string_view> known(std::optional<std::string_view> process_name) {
  if (process_name && process_name->empty()) return std::nullopt;
  return process_name;
}

}  // namespace

GamePolicySettings GamePolicySettings::from_config(const ClientConfig& config) {
  GamePolicySettings s;
  s.playlift_process_names.reserve(config.playlift_process_names.size());
  for (const auto& name : config.playlift_process_names) s.playlift_process_names.push_back(ascii_lowercase(name));
  s.block_udp_443_quic = config.block_udp_443_quic;
  s.native_udp_enabled = config.native_udp_enabled;
  s.native_udp_game_realtime_enabled = config.native_udp_game_realtime_enabled;
  s.game_realtime_udp_over_tunnel = config.game_realtime_udp_over_tunnel;
  s.game_services_direct_by_default = config.game_services_direct_by_default;
  s.playlift_requires_explicit_opt_in = config.playlift_requires_explicit_opt_in;
  return s;
}

std::string_view to_string(GameDecision decision) {
  switch (decision) {
    case GameDecision::NativeUdp: return "NATIVE_UDP";
    case GameDecision::Direct: return "DIRECT";
    case GameDecision::Drop: return "DROP";
  }
  // Reached only by a value that matches no enumerator, which then reads the same as Drop.
  return "DROP";
}

std::string_view to_string(GameReason reason) {
  switch (reason) {
    case GameReason::MarathonNativeUdpFallback: return "marathon_native_udp_fallback";
    case GameReason::ValveRelayNativeUdp: return "valve_relay_native_udp";
    case GameReason::MarathonProfileNativeUdp: return "marathon_profile_native_udp";
    case GameReason::MarathonQosNativeUdp: return "marathon_qos_native_udp";
    case GameReason::NativeUdpDisabled: return "native_udp_disabled";
    case GameReason::LegacyForbidden: return "legacy_forbidden";
    case GameReason::DirectEgressUnavailable: return "direct_egress_unavailable";
    case GameReason::RouteBlock: return "route_block";
    case GameReason::NativeUdpUnavailable: return "native_udp_unavailable";
  }
  return "unknown";
}

// An IPv4 target can match only through the Valve network, because Epic is recognised by name
// alone. An IPv6 target matches neither test and gives false.
bool is_valve_or_epic_game_target(const base::Destination& target, std::uint16_t port) {
  if (const auto* v4 = target.as_ipv4()) return is_valve_port(port) && is_valve_network(*v4);
  if (const auto* name = target.as_domain())
    return (is_valve_port(port) && is_steam_name(*name)) || (is_game_port(port) && is_epic_name(*name));
  return false;
}

GamePolicy::GamePolicy(GamePolicySettings settings, std::shared_ptr<std::atomic<std::uint64_t>> playlift_unavailable,
                       const base::Clock& clock, LineSink sink)
    : settings_(std::move(settings)),
      playlift_unavailable_(std::move(playlift_unavailable)),
      log_(clock),
      sink_(std::move(sink)) {
  // Checks the member, since the parameter has already been moved from. Later calls dereference
  // the pointer unchecked, so null has to stop here.
  if (!playlift_unavailable_) throw std::invalid_argument("GamePolicy needs the process-wide PlayLift count");
  // One matching name turns the profile on for the whole policy, not just for flows of that
  // process.
  for (const auto& name : settings_.playlift_process_names)
    if (is_marathon_executable(name)) marathon_profile_active_ = true;
}

bool GamePolicy::is_playlift_process(std::optional<std::string_view> process_name) const {
  process_name = known(process_name);
  if (!process_name) return false;
  for (const auto& name : settings_.playlift_process_names)
    if (equals_nocase(*process_name, name)) return true;
  return false;
}

// Tests the same addresses and names as the first two rules of decide, but also requires
// native_udp_game_realtime_enabled. With that setting off this gives false while decide can still
// answer NativeUdp.
bool GamePolicy::is_marathon_realtime_target(const base::Destination& target, std::uint16_t port) const {
  if (!settings_.native_udp_game_realtime_enabled || !marathon_profile_active_) return false;
  if (const auto* v4 = target.as_ipv4()) return is_marathon_realtime_address(*v4) && is_marathon_realtime_port(port);
  if (const auto* name = target.as_domain()) return is_marathon_cloud_name(*name, port);
  return false;
}

// A process in the PlayLift set makes every one of its targets a game target, whatever the address
// or port.
bool GamePolicy::is_game_target(std::optional<std::string_view> process_name, const base::Destination& target,
                                std::uint16_t port) const {
  return is_playlift_process(process_name) || is_marathon_realtime_target(target, port) ||
         is_valve_or_epic_game_target(target, port);
}

bool GamePolicy::is_realtime_media(const base::Destination& target, std::uint16_t port, base::ByteSpan payload) const {
  const auto* name = target.as_domain();
  const bool discord_name = name && is_discord_name(*name);
  if (discord_name || is_realtime_media_port(port, discord_name)) return true;
  if (is_stun(payload)) return true;
  // A DTLS header counts here only on port 443, while STUN and IP discovery count on any port. A
  // payload starting 0x16 0xFE 0xFD passes this line on 443 but not on 5000.
  if ((port == 443 && is_dtls(payload)) || is_discord_ip_discovery(payload)) return true;
  return settings_.native_udp_game_realtime_enabled && is_valve_or_epic_game_target(target, port);
}

// Generic UDP/443 is mostly QUIC; dropping it makes browsers and launchers
// fall back to TCP. Voice (STUN, DTLS, Discord) shares the port and stays.
bool GamePolicy::is_quic_to_block(const base::Destination& target, std::uint16_t port, base::ByteSpan payload) const {
  if (!settings_.block_udp_443_quic || port != 443) return false;
  if (const auto* name = target.as_domain(); name && is_discord_name(*name)) return false;
  // Whatever is not recognised as voice is blocked, without any test for QUIC itself. An empty
  // payload fails both recognisers and so gives true.
  return !is_stun(payload) && !is_dtls(payload);
}

// The first matching rule supplies the reason, so the order matters: a Marathon process talking to
// a Marathon cloud name gets MarathonQosNativeUdp, not the fallback. The target rules ignore who
// owns the socket. Neither native UDP setting is read here, so a NativeUdp result does not say
// that the channel is enabled.
std::optional<GamePolicyDecision> GamePolicy::decide(std::optional<std::string_view> process_name,
                                                     const base::Destination& target, std::uint16_t port) const {
  if (!marathon_profile_active_) return std::nullopt;
  process_name = known(process_name);
  const bool marathon_process = process_name && is_marathon_executable(*process_name);
  const auto* v4 = target.as_ipv4();
  const auto* name = target.as_domain();

  if (v4 && is_marathon_realtime_address(*v4) && is_marathon_realtime_port(port))
    return GamePolicyDecision{GameDecision::NativeUdp, GameReason::MarathonProfileNativeUdp};
  if (name && is_marathon_cloud_name(*name, port))
    return GamePolicyDecision{GameDecision::NativeUdp, GameReason::MarathonQosNativeUdp};
  if (is_valve_port(port)) {
    if ((v4 && is_valve_network(*v4)) || (name && is_steam_name(*name)))
      return GamePolicyDecision{GameDecision::NativeUdp, GameReason::ValveRelayNativeUdp};
  }
  // Only the process fallback is left below, and these exits keep it away from IPv6, non-public
  // IPv4 and local names. They must stay after the target rules, which they would otherwise cut
  // short.
  if (target.kind() == base::Destination::Kind::Ipv6) return std::nullopt;
  if (v4 && is_non_public_ipv4(*v4)) return std::nullopt;
  if (name && is_local_name(*name)) return std::nullopt;
  // For a Marathon process port 1023 yields nothing, 1024 yields the fallback, and 1900 and 5353
  // are excepted.
  if (marathon_process && port > 1023 && port != 1900 && port != 5353)
    return GamePolicyDecision{GameDecision::NativeUdp, GameReason::MarathonNativeUdpFallback};
  return std::nullopt;
}

GameFlowFlags GamePolicy::classify_flow(std::optional<std::string_view> process_name, const base::Destination& target,
                                        std::uint16_t port, base::ByteSpan first_payload) const {
  process_name = known(process_name);
  GameFlowFlags f;
  f.pinned = is_playlift_process(process_name);
  // The name is lowercased for the lookup, and the test before it keeps an unknown owner from
  // being dereferenced.
  f.discord_process = process_name && is_discord_process(ascii_lowercase(*process_name));
  f.decision = decide(process_name, target, port);
  f.game_target = f.pinned || is_game_target(process_name, target, port);
  // Needs decision and game_target to be set already, as native_udp_decided reads the former. With
  // the tunnel setting on, a Steam name on port 27015 is a game target, so its idle timeout
  // becomes 240 seconds instead of 180.
  f.realtime_over_tunnel = settings_.game_realtime_udp_over_tunnel && (f.game_target || f.native_udp_decided());
  // Any one sign is enough, but being a game target is not: a pinned flow with both realtime
  // settings off and no other sign stays non-realtime.
  f.realtime = is_realtime_media(target, port, first_payload) || f.discord_process || f.native_udp_decided() ||
               (f.game_target && settings_.native_udp_game_realtime_enabled) || f.realtime_over_tunnel;
  return f;
}

void GamePolicy::log_decision(std::optional<std::string_view> process_name, const base::Destination& target,
                              std::uint16_t port, GamePolicyDecision decision) {
  process_name = known(process_name);
  std::string app;
  base::append_printable(app, process_name ? *process_name : std::string_view("unknown"));
  const std::string shown_target = base::format_destination(target, port);
  const auto decision_text = to_string(decision.decision);
  const auto reason_text = to_string(decision.reason);

  std::string key;
  // The 3 covers the separators between the four parts.
  key.reserve(app.size() + shown_target.size() + decision_text.size() + reason_text.size() + 3);
  key.append(app).append("|").append(shown_target).append("|").append(decision_text).append("|").append(reason_text);
  // The quiet period runs from the last admitted line, in whole seconds: after a line at 0 s, a
  // repeat at 9.9 s truncates to 9 and is dropped, while one at 10 s is written. The mutex is
  // released before the line is built, so a slow sink does not hold up other lookups.
  if (!log_.admit(std::move(key))) return;

  std::string line = "game_policy app=";
  line.append(app)
      .append(" target=")
      .append(shown_target)
      .append(" decision=")
      .append(decision_text)
      .append(" reason=")
      .append(reason_text)
      .append(" policy_version=")
      .append(kPlayliftPolicyVersion)
      .append(" build_id=")
      .append(kPlayliftBuildId)
      .append(" native_udp_game_realtime_enabled=")
      .append(settings_.native_udp_game_realtime_enabled ? "true" : "false");
  write(line);
}

void GamePolicy::playlift_unavailable(const base::Destination& target, std::uint16_t port, std::string_view detail) {
  // Relaxed order is enough because the count publishes no other data. There is no quiet period
  // here: each call counts and writes.
  playlift_unavailable_->fetch_add(1, std::memory_order_relaxed);
  std::string line = "PlayLift UDP unavailable for ";
  line.append(base::format_destination(target, port))
      .append("; legacy UDP_ASSOCIATE fallback is forbidden to avoid high ping (")
      .append(detail)
      .append(")");
  write(line);
}

void GamePolicy::refuse_legacy_udp_associate(std::optional<std::string_view> process_name,
                                             const base::Destination& target, std::uint16_t port) {
  // Nothing here touches a socket, so not sending the datagram is up to the caller. The decision
  // line may be held back by its quiet period, but the count and the PlayLift line are not.
  if (is_marathon_realtime_target(target, port)) {
    log_decision(process_name, target, port, {GameDecision::Drop, GameReason::LegacyForbidden});
    playlift_unavailable(target, port, kDetailMarathonLegacyForbidden);
    return;
  }
  write("tun-udp: drop game UDP target " + base::format_destination(target, port) +
        "; legacy UDP_ASSOCIATE is disabled for game traffic");
}

void GamePolicy::write(std::string_view line) const {
  if (sink_) {
    // No lock is held here, so a sink can be entered by several threads at once.
    sink_(line);
  } else {
    base::err_line(line);
  }
}

}  // namespace vorn::client::game
