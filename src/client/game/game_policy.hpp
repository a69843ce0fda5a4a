// The game traffic policy (PlayLift): classifies a new UDP flow at its first
// datagram as game, voice or ordinary traffic, decides when it must use the
// native UDP side channel, and writes the decision and PlayLift-unavailable
// lines. Opening the flow along the chosen path belongs to the UDP flows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/destination.hpp"
#include "client/build_info.hpp"
#include "client/config/client_config.hpp"
#include "client/game/game_decision_log.hpp"

namespace vorn::client::game {

inline constexpr std::string_view kPlayliftPolicyVersion = kGamePolicyVersion;
inline constexpr std::string_view kPlayliftBuildId = kBuildId;

// Details the UDP paths pass to GamePolicy::playlift_unavailable.
inline constexpr std::string_view kDetailNativeUdpUnavailable = "native UDP is unavailable";
inline constexpr std::string_view kDetailNativeUdpDisabledForPlaylift = "native UDP is disabled for PlayLift";
inline constexpr std::string_view kDetailMarathonLegacyForbidden =
    "Marathon realtime UDP must not use legacy UDP_ASSOCIATE";
inline constexpr std::string_view kDetailDirectEgressUnavailable = "direct egress unavailable";

// The policy settings, taken from the validated configuration at start-up.
struct GamePolicySettings {
  std::vector<std::string> playlift_process_names;  // ASCII-lowercased
  bool block_udp_443_quic = false;
  bool native_udp_enabled = false;
  bool native_udp_game_realtime_enabled = false;
  bool game_realtime_udp_over_tunnel = false;
  // Carried for the start-up line only; no decision reads them.
  bool game_services_direct_by_default = true;
  bool playlift_requires_explicit_opt_in = true;

  static GamePolicySettings from_config(const ClientConfig& config);
};

enum class GameDecision { NativeUdp, Direct, Drop };
std::string_view to_string(GameDecision decision);  // "NATIVE_UDP", "DIRECT", "DROP"

// Why a decision was taken. The first four come from GamePolicy::decide, the
// rest from the UDP paths that act on the policy.
enum class GameReason {
  MarathonNativeUdpFallback,
  ValveRelayNativeUdp,
  MarathonProfileNativeUdp,
  MarathonQosNativeUdp,
  NativeUdpDisabled,
  LegacyForbidden,
  DirectEgressUnavailable,
  RouteBlock,
  NativeUdpUnavailable,
};
std::string_view to_string(GameReason reason);  // the reason code, e.g. "valve_relay_native_udp"

struct GamePolicyDecision {
  GameDecision decision;
  GameReason reason;
  friend bool operator==(const GamePolicyDecision&, const GamePolicyDecision&) = default;
};

// What the UDP flow keeps about itself, computed once at its first datagram.
struct GameFlowFlags {
  bool pinned = false;  // process in the PlayLift set
  bool discord_process = false;
  std::optional<GamePolicyDecision> decision;  // from decide
  bool game_target = false;                    // pinned, or is_game_target
  bool realtime_over_tunnel = false;
  bool realtime = false;

  bool native_udp_decided() const { return decision && decision->decision == GameDecision::NativeUdp; }
  // Realtime-over-tunnel flows keep their association open longer.
  std::chrono::seconds idle_timeout() const {
    return realtime_over_tunnel ? std::chrono::seconds(240) : std::chrono::seconds(180);
  }
};

using LineSink = std::function<void(std::string_view)>;

// One per process, shared by the SOCKS5 server and the TUN UDP flows. The
// predicates and decide are pure and lock-free; log_decision takes the log
// map's mutex for the lookup only. A process name is optional: flows whose
// owner is unknown pass nullopt.
class GamePolicy {
 public:
  // `playlift_unavailable` is the process-wide count created at start-up and
  // read by the status report; only playlift_unavailable() increments it.
  // `clock` times the decision-log quiet period and must outlive the policy.
  // Lines go to `sink` (standard error unless a test captures them).
  GamePolicy(GamePolicySettings settings, std::shared_ptr<std::atomic<std::uint64_t>> playlift_unavailable,
             const base::Clock& clock = base::system_clock(), LineSink sink = {});

  const GamePolicySettings& settings() const { return settings_; }

  bool is_playlift_process(std::optional<std::string_view> process_name) const;
  bool is_marathon_profile_active() const { return marathon_profile_active_; }
  bool is_marathon_realtime_target(const base::Destination& target, std::uint16_t port) const;
  bool is_game_target(std::optional<std::string_view> process_name, const base::Destination& target,
                      std::uint16_t port) const;
  bool is_realtime_media(const base::Destination& target, std::uint16_t port, base::ByteSpan payload) const;
  bool is_quic_to_block(const base::Destination& target, std::uint16_t port, base::ByteSpan payload) const;

  // NATIVE_UDP with its reason, or nullopt when the policy has nothing to say.
  std::optional<GamePolicyDecision> decide(std::optional<std::string_view> process_name,
                                           const base::Destination& target, std::uint16_t port) const;

  // The per-flow flags the UDP handling keeps, decide included.
  GameFlowFlags classify_flow(std::optional<std::string_view> process_name, const base::Destination& target,
                              std::uint16_t port, base::ByteSpan first_payload) const;

  // "game_policy app=... target=... decision=..." at most once per 10 seconds
  // for the same app, target, decision and reason.
  void log_decision(std::optional<std::string_view> process_name, const base::Destination& target, std::uint16_t port,
                    GamePolicyDecision decision);

  // Counts the event (the status report then shows its PlayLift warning for
  // the rest of the process) and writes "PlayLift UDP unavailable for ...".
  void playlift_unavailable(const base::Destination& target, std::uint16_t port, std::string_view detail);
  std::uint64_t playlift_unavailable_count() const { return playlift_unavailable_->load(); }

  // Game UDP that would have to fall back to the legacy tunnel UDP
  // association is not carried. A Marathon realtime target is logged as a
  // legacy_forbidden drop and counted as PlayLift unavailable; any other
  // target gets the "tun-udp: drop game UDP target" line only.
  void refuse_legacy_udp_associate(std::optional<std::string_view> process_name, const base::Destination& target,
                                   std::uint16_t port);

  std::size_t decision_log_size() const { return log_.size(); }

 private:
  void write(std::string_view line) const;

  GamePolicySettings settings_;
  bool marathon_profile_active_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> playlift_unavailable_;
  GameDecisionLog log_;
  LineSink sink_;
};

// Valve relay or Steam name on 27000..27200, or an Epic Games name on a game port.
bool is_valve_or_epic_game_target(const base::Destination& target, std::uint16_t port);

}  // namespace vorn::client::game
