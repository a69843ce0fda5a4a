// The process-wide transport counters: 29 atomic 64-bit values, created on
// first use, never reset. Order and names are those of the status report.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::base {

// Each enumerator's value is an index into both kCounterNames and the stored values, so the order
// here must match the order of the names. Giving an enumerator an explicit value would break that
// mapping.
enum class Counter : std::size_t {
  reality_handshakes_ok,
  reality_handshakes_failed,
  reality_replays_rejected,
  pq_handshakes_ok,
  pq_handshakes_failed,
  ech_handshakes_ok,
  ech_fallbacks_to_reality,
  fastpath_triggered,
  fastpath_skipped_non_tls,
  shaping_reprofiles,
  quic_handshakes_ok,
  quic_handshakes_failed,
  rekey_events,
  cover_traffic_bytes,
  key_rotations,
  pmtu_blackholes_detected,
  pmtu_mss_clamp_applied,
  reconnect_attempts,
  reconnect_success,
  reconnect_failed,
  resume_attempts,
  resume_success,
  resume_failed,
  tun_udp_flows_opened,
  tun_udp_replies_sent,
  tun_udp_replies_dropped,
  tun_udp_ingress_dropped,
  data_bytes_sent,
  data_bytes_received,
};

// A static_assert in the source file ties this to the last enumerator, so a counter added after it
// must move that assertion too.
inline constexpr std::size_t kCounterCount = 29;

// The compiler does not check the order, and a missing entry would become an empty name instead of
// an error, so edit this list together with the enum.
inline constexpr std::array<std::string_view, kCounterCount> kCounterNames = {
    "reality_handshakes_ok",
    "reality_handshakes_failed",
    "reality_replays_rejected",
    "pq_handshakes_ok",
    "pq_handshakes_failed",
    "ech_handshakes_ok",
    "ech_fallbacks_to_reality",
    "fastpath_triggered",
    "fastpath_skipped_non_tls",
    "shaping_reprofiles",
    "quic_handshakes_ok",
    "quic_handshakes_failed",
    "rekey_events",
    "cover_traffic_bytes",
    "key_rotations",
    "pmtu_blackholes_detected",
    "pmtu_mss_clamp_applied",
    "reconnect_attempts",
    "reconnect_success",
    "reconnect_failed",
    "resume_attempts",
    "resume_success",
    "resume_failed",
    "tun_udp_flows_opened",
    "tun_udp_replies_sent",
    "tun_udp_replies_dropped",
    "tun_udp_ingress_dropped",
    "data_bytes_sent",
    "data_bytes_received",
};

class TransportCounters {
 public:
  // Relaxed order still loses no increments, but it orders nothing between counters: a reader may
  // see a later update of one before an earlier update of another.
  void add(Counter c, std::uint64_t n = 1) {
    values_[static_cast<std::size_t>(c)].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t get(Counter c) const { return get(static_cast<std::size_t>(c)); }
  // For walking the counters alongside kCounterNames; index must be below kCounterCount, as it is
  // not checked.
  std::uint64_t get(std::size_t index) const { return values_[index].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint64_t>, kCounterCount> values_{};
};

TransportCounters& transport_counters();

}  // namespace vorn::base
