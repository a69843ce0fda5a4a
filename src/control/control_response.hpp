// Control responses, tagged by "kind", and the status report they carry.
// Written compactly with keys in a fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/transport_counters.hpp"

namespace vorn::control {

inline constexpr std::string_view kPlayliftWarning =
    "PlayLift UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.";
inline constexpr std::string_view kModeSwitchUnsupported =
    "runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode";

struct UpstreamStatus {
  UpstreamStatus() = default;
  UpstreamStatus(std::string i, std::string s, std::uint64_t warm, std::optional<std::string> error, std::string tls)
      : id(std::move(i)),
        server(std::move(s)),
        warm_connections(warm),
        last_error(std::move(error)),
        tls_mode(std::move(tls)) {}

  std::string id;
  std::string server;
  std::uint64_t warm_connections = 0;
  std::optional<std::string> last_error;
  std::string tls_mode;  // "standard" or "reality"
  // The path as the heartbeats measure it: the recent round trip (median),
  // jitter and loss, the history oldest first (null: a lost ping).
  std::optional<double> heartbeat_rtt_ms;
  std::optional<double> jitter_ms;
  double loss_pct = 0;
  std::vector<std::optional<double>> rtt_history;
  // The same from native UDP probes; sent only where native UDP is
  // measured (an empty history: not measured, the fields absent).
  std::optional<double> udp_rtt_ms;
  std::optional<double> udp_jitter_ms;
  double udp_loss_pct = 0;
  std::vector<std::optional<double>> udp_rtt_history;
  std::string state = "healthy";  // "healthy", "excluded" or "breaker open"
  std::uint64_t bytes_sent = 0;   // by every tunnelled flow on this upstream
  std::uint64_t bytes_received = 0;
  friend bool operator==(const UpstreamStatus&, const UpstreamStatus&) = default;
};

// One live tunnelled flow.
struct FlowStatus {
  std::uint64_t id = 0;
  std::string program;  // empty when unknown
  std::string destination;
  std::string path;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  friend bool operator==(const FlowStatus&, const FlowStatus&) = default;
};

// The status lists this many flows at most, those that have moved the most bytes.
inline constexpr std::size_t kStatusFlowLimit = 32;

struct StatusReport {
  bool active = true;
  std::string mode;  // "proxy" or "tun"
  std::string default_action;
  std::vector<UpstreamStatus> upstreams;
  std::optional<std::string> active_upstream_id;
  std::array<std::uint64_t, base::kCounterCount> transport_counters{};
  std::optional<std::string> playlift_warning;
  std::vector<FlowStatus> flows;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// The kind tells which other field counts. Equality still compares all three, so build values with
// the factories, which leave the unused fields empty.
struct ControlResponse {
  enum class Kind { Pong, Status, Ok, Err };

  Kind kind = Kind::Ok;
  StatusReport status;  // Status
  std::string message;  // Err

  // The brace lists follow member order: kind, status, message. Reordering the members means
  // changing each factory.
  static ControlResponse pong() { return {Kind::Pong, {}, {}}; }
  static ControlResponse ok() { return {Kind::Ok, {}, {}}; }
  static ControlResponse err(std::string m) { return {Kind::Err, {}, std::move(m)}; }
  static ControlResponse with_status(StatusReport r) { return {Kind::Status, std::move(r), {}}; }
  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

// A response built by the factories parses back equal, except that bytes that are not valid UTF-8
// return as replacement characters.
std::string serialize_response(const ControlResponse& response);

// For the companion program: the inverse of serialize_response.
std::optional<ControlResponse> parse_response(std::string_view json);

}  // namespace vorn::control
