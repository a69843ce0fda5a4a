// The TUN UDP dispatcher's first look at a datagram: is it STUN/TURN relay
// traffic, is it a game peer-to-peer candidate (which then shares one worker
// per application socket), and the per-source activity records that feed the
// candidate test. Also the process-wide throttled log the UDP paths write
// through. Pure tests and plain containers: no sockets, no tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/throttled_log.hpp"

namespace vorn::client {

using base::LineSink;

// Keys of the throttled TUN UDP lines: one line per key per 10 seconds.
namespace tun_udp_key {
inline constexpr std::string_view kFlowQueueFull = "tun_udp_flow_queue_full";
inline constexpr std::string_view kDispatchCandidateDecision = "game_p2p_dispatch_candidate_decision";
inline constexpr std::string_view kDispatchRelayActivity = "game_p2p_dispatch_relay_activity";
inline constexpr std::string_view kGenericUdp443Drop = "generic_udp443_drop";
inline constexpr std::string_view kDirectUdpDrop = "direct_udp_drop";
inline constexpr std::string_view kNeverTunnelUdpDrop = "never_tunnel_udp_drop";
inline constexpr std::string_view kDirectUdpUnknownReplyPeer = "direct_udp_unknown_reply_peer";
inline constexpr std::string_view kGameDirectUnknownReplyPeer = "game_direct_unknown_reply_peer";
inline constexpr std::string_view kNativeUdpDropOldest = "native_udp_drop_oldest";
inline constexpr std::string_view kNativeUdpDeadPath = "native_udp_dead_path";
inline constexpr std::string_view kNativeUdpPmtuSignal = "native_udp_pmtu_signal";
inline constexpr std::string_view kFlowRelayActivity = "game_p2p_flow_relay_activity";
inline constexpr std::string_view kFlowCandidateDecision = "game_p2p_flow_candidate_decision";
inline constexpr std::string_view kCandidateSuppressed = "game_p2p_candidate_suppressed";
}  // namespace tun_udp_key

// The throttled log of the TUN UDP paths is the shared one of base.
using base::ThrottledLog;

// The one the UDP paths share: system clock, standard error.
ThrottledLog& tun_udp_throttled_log();

// The ports of TURN/STUN relay servers.
bool is_relay_port(std::uint16_t port);

// TURN/STUN server ports, a STUN message, a voice-chat IP discovery packet,
// or a DTLS record to 443.
bool is_relay_traffic(const asio::ip::address_v4& destination, std::uint16_t port, base::ByteSpan payload);

// Not private, loopback, link-local, shared, multicast, unspecified or
// broadcast. The fake-address range 198.18.0.0/15 counts as non-public only
// when `exclude_fake_range` is set: a relay-activity candidate must reach a
// real peer, while a game-classified flow may still be addressed by fake IP.
bool is_public_candidate_destination(const asio::ip::address_v4& destination, bool exclude_fake_range);

struct CandidateInputs {
  asio::ip::address_v4 destination;
  std::uint16_t port = 0;
  base::ByteSpan payload;
  bool recent_relay_activity = false;  // same source address, last 180 s
  bool classified_as_game = false;     // the game policy counts the target or process as game traffic
};

// A datagram whose flow is keyed by its source socket only, so that all of
// one application socket's peers share one outgoing association and one NAT
// mapping: peer-to-peer ports, traffic following relay activity, or a
// game-classified flow to a public high port.
bool is_game_p2p_candidate(const CandidateInputs& in);

// Per application source address: the last relay-activity time and the last
// classified candidate. Owned by the dispatcher task; no lock.
class UdpActivityRecords {
 public:
  static constexpr std::chrono::seconds kRelayActivityTtl{180};

  void record_relay(const asio::ip::address& source, base::Clock::time_point now);
  // Relay activity at most 180 seconds ago.
  bool recent_relay(const asio::ip::address& source, base::Clock::time_point now) const;
  void record_candidate(const asio::ip::address& source, base::Clock::time_point now);
  bool recent_candidate(const asio::ip::address& source, base::Clock::time_point now,
                        std::chrono::seconds candidate_ttl) const;

  // The housekeeping pass: forgets relay records older than 180 seconds and
  // candidate records older than `candidate_ttl`.
  void sweep(base::Clock::time_point now, std::chrono::seconds candidate_ttl);
  // Records of both kinds currently kept.
  std::size_t size() const { return relay_.size() + candidates_.size(); }

 private:
  std::map<asio::ip::address, base::Clock::time_point> relay_;
  std::map<asio::ip::address, base::Clock::time_point> candidates_;
};

// The relay-activity and candidate-decision lines, as the dispatcher writes
// them (no assoc_id) and as a candidate flow writes them (assoc_id first).
std::string relay_activity_line(const asio::ip::address& source, const asio::ip::udp::endpoint& target,
                                std::size_t payload_len, std::optional<std::uint32_t> assoc_id = std::nullopt);
std::string candidate_decision_line(const asio::ip::address& source, const asio::ip::udp::endpoint& target,
                                    std::size_t payload_len, bool recent_activity, bool classified_as_game,
                                    std::optional<std::uint32_t> assoc_id = std::nullopt);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

}  // namespace vorn::client
