#include <algorithm>
#include <cstdio>

#include "client/flows/flow_board.hpp"

#include "client/control/control_server.hpp"
#include "crypto/digest.hpp"

namespace vorn::client {
namespace {

// First 8 bytes of SHA-256 over the uuid text, as 16 lowercase hex digits.
std::string upstream_fingerprint(const std::string& uuid) {
  auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(uuid.data()), uuid.size()});
  std::string hex;
  char buf[3];
  for (std::size_t i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace

control::StatusReport build_status_report(ControlState& state) {
  const ClientConfig& config = *state.config;
  control::StatusReport r;
  r.active = state.active->load();
  // What runs, not what was configured: TUN mode that failed to start or
  // has ended leaves a proxy.
  r.mode = state.tun_running && state.tun_running->load() ? "tun" : "proxy";
  r.default_action = state.default_action.to_string();
  for (const auto& u : config.upstreams) {
    control::UpstreamStatus s;
    s.id = u.id;
    s.server = u.server;
    if (state.upstreams) {
      s.warm_connections = state.upstreams->warm_connections(u.id);
      s.last_error = state.upstreams->try_last_error(u.id);
      UpstreamMeasures m = state.upstreams->measures(u.id);
      if (m.quality) {
        s.heartbeat_rtt_ms = m.quality->rtt_ms;
        s.jitter_ms = m.quality->jitter_ms;
        s.loss_pct = m.quality->loss_pct;
      }
      s.rtt_history = std::move(m.history);
      if (m.udp_quality) {
        s.udp_rtt_ms = m.udp_quality->rtt_ms;
        s.udp_jitter_ms = m.udp_quality->jitter_ms;
        s.udp_loss_pct = m.udp_quality->loss_pct;
      }
      s.udp_rtt_history = std::move(m.udp_history);
      s.state = m.breaker_open ? "breaker open" : m.excluded ? "excluded" : "healthy";
    }
    const PathTotals totals = flow_board().totals(u.id);
    s.bytes_sent = totals.bytes_sent;
    s.bytes_received = totals.bytes_received;
    s.tls_mode = u.mode == "reality" ? "reality" : "standard";
    r.upstreams.push_back(std::move(s));
    if (u.id == config.default_upstream_id()) r.active_upstream_id = upstream_fingerprint(u.uuid);
  }
  const auto& counters = base::transport_counters();
  for (std::size_t i = 0; i < base::kCounterCount; ++i) r.transport_counters[i] = counters.get(i);
  auto flows = flow_board().flows();
  // The flows that have moved the most, as many as the status carries.
  const std::size_t shown = std::min(flows.size(), control::kStatusFlowLimit);
  std::partial_sort(flows.begin(), flows.begin() + static_cast<std::ptrdiff_t>(shown), flows.end(),
                    [](const FlowReading& a, const FlowReading& b) {
                      return a.bytes_sent + a.bytes_received > b.bytes_sent + b.bytes_received;
                    });
  for (std::size_t i = 0; i < shown; ++i) {
    auto& f = flows[i];
    r.flows.push_back(
        {f.id, std::move(f.program), std::move(f.destination), std::move(f.path), f.bytes_sent, f.bytes_received});
  }
  if (state.playlift_unavailable && state.playlift_unavailable->load() != 0)
    r.playlift_warning = std::string(control::kPlayliftWarning);
  return r;
}

}  // namespace vorn::client
