#include "client/tunmode/game_p2p_candidates.hpp"

#include <utility>

#include "base/output.hpp"

namespace vorn::client {
namespace {

using Endpoint = asio::ip::udp::endpoint;

std::int64_t elapsed_ms(base::Clock::time_point since, base::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// Direct egress is IPv4 only, and a peer behind a private, local or fake
// address cannot be reached on the physical network.
bool is_public_peer(const Endpoint& peer) {
  return peer.address().is_v4() && is_public_candidate_destination(peer.address().to_v4(), true);
}

bool shows_direct_packets(CandidateState s) {
  return s == CandidateState::DirectProbing || s == CandidateState::DirectOk ||
         s == CandidateState::SuppressedToForceTurn;
}

}  // namespace

std::string_view to_string(CandidateState state) {
  switch (state) {
    case CandidateState::New: return "New";
    case CandidateState::NativeOk: return "NativeOk";
    case CandidateState::NativeNoReply: return "NativeNoReply";
    case CandidateState::DirectProbing: return "DirectProbing";
    case CandidateState::DirectOk: return "DirectOk";
    case CandidateState::SuppressedToForceTurn: return "SuppressedToForceTurn";
  }
  return "unknown";
}

GameP2pSettings GameP2pSettings::from_config(const ClientConfig& config) {
  return GameP2pSettings{config.game_p2p_fallback_policy, config.game_p2p_no_reply_packets,
                         config.game_p2p_no_reply_timeout, config.game_p2p_suppress_ttl};
}

GameP2pCandidates::GameP2pCandidates(GameP2pSettings settings, std::uint32_t assoc_id, std::uint16_t client_local_port,
                                     const base::Clock& clock, ThrottledLog& throttle, LineSink line)
    : settings_(settings),
      assoc_id_(assoc_id),
      client_local_port_(client_local_port),
      clock_(&clock),
      throttle_(&throttle),
      line_(line ? std::move(line) : LineSink([](std::string_view text) { base::err_line(text); })) {}

void GameP2pCandidates::note_relay_activity(const asio::ip::address& source, const Endpoint& target,
                                            std::size_t payload_len) {
  announce();
  ++counters_.relay_activity;
  if (throttle_->admit(tun_udp_key::kFlowRelayActivity))
    line_(relay_activity_line(source, target, payload_len, assoc_id_));
}

void GameP2pCandidates::note_candidate_decision(const asio::ip::address& source, const Endpoint& target,
                                                std::size_t payload_len, bool recent_activity,
                                                bool classified_as_game) {
  announce();
  ++(classified_as_game ? counters_.classified : counters_.not_classified);
  if (throttle_->admit(tun_udp_key::kFlowCandidateDecision))
    line_(candidate_decision_line(source, target, payload_len, recent_activity, classified_as_game, assoc_id_));
}

GameP2pCandidates::Route GameP2pCandidates::outgoing(const Endpoint& peer) {
  announce();
  const auto now = clock_->now();
  Candidate& c = candidate(peer, now);
  switch (c.state) {
    case CandidateState::SuppressedToForceTurn:
      if (now < c.suppressed_until) return drop_suppressed(peer, c, now);
      c = Candidate{};  // suppression over: try the peer afresh
      c.phase_start = now;
      [[fallthrough]];
    case CandidateState::New:
      if (no_reply_due(c.native_packets, c, now)) {
        ++counters_.native_no_reply;
        enter(peer, c, CandidateState::NativeNoReply, now);
        return after_native_no_reply(peer, c, now);
      }
      ++c.native_packets;
      return Route::Native;
    case CandidateState::NativeOk: ++c.native_packets; return Route::Native;
    case CandidateState::NativeNoReply: return after_native_no_reply(peer, c, now);
    case CandidateState::DirectProbing:
      if (no_reply_due(c.direct_packets, c, now)) {
        suppress(peer, c, now);
        return drop_suppressed(peer, c, now);
      }
      ++c.direct_packets;
      return Route::Direct;
    case CandidateState::DirectOk: ++c.direct_packets; return Route::Direct;
  }
  return Route::Drop;
}

void GameP2pCandidates::direct_fallback_opened(const Endpoint& peer, std::string_view direct_socket_local) {
  if (!direct_socket_open_) {
    direct_socket_open_ = true;
    line_("tun-udp: game P2P direct fallback socket active: client_local_port=" + std::to_string(client_local_port_) +
          ", first_peer=" + endpoint_text(peer) + ", direct_socket_local=" + std::string(direct_socket_local));
  }
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.state != CandidateState::NativeNoReply) return;
  start_direct_probing(peer, it->second, clock_->now());
  ++it->second.direct_packets;
}

void GameP2pCandidates::direct_fallback_failed(const Endpoint& peer, std::string_view error) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const auto s = it->second.state;
  if (s == CandidateState::NativeNoReply || s == CandidateState::DirectProbing || s == CandidateState::DirectOk)
    fail_direct(peer, it->second, error, clock_->now());
}

void GameP2pCandidates::native_reply(const Endpoint& peer, std::string_view native_socket_local) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.state != CandidateState::New) return;
  ++counters_.native_ok;
  enter(peer, it->second, CandidateState::NativeOk, clock_->now(),
        ", native_socket_local=" + std::string(native_socket_local));
}

bool GameP2pCandidates::direct_reply(const Endpoint& peer) {
  auto it = peers_.find(peer);
  const auto s = it == peers_.end() ? CandidateState::New : it->second.state;
  if (s == CandidateState::DirectProbing) {
    ++counters_.direct_ok;
    enter(peer, it->second, CandidateState::DirectOk, clock_->now());
    return true;
  }
  if (s == CandidateState::DirectOk) return true;
  // The socket answers only the peers it probes; anything else is unsolicited.
  if (throttle_->admit(tun_udp_key::kGameDirectUnknownReplyPeer))
    line_("tun-udp: drop game direct fallback reply from unexpected peer " + endpoint_text(peer));
  return false;
}

CandidateState GameP2pCandidates::state(const Endpoint& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? CandidateState::New : it->second.state;
}

std::string GameP2pCandidates::summary(std::chrono::seconds age) const {
  const auto& k = counters_;
  return "tun-udp: GameP2P summary: " + flow_fields() + ", age_secs=" + std::to_string(age.count()) +
         ", relay_activity=" + std::to_string(k.relay_activity) + ", classified=" + std::to_string(k.classified) +
         ", not_classified=" + std::to_string(k.not_classified) + ", native_ok=" + std::to_string(k.native_ok) +
         ", native_no_reply=" + std::to_string(k.native_no_reply) +
         ", direct_attempted=" + std::to_string(k.direct_attempted) + ", direct_ok=" + std::to_string(k.direct_ok) +
         ", suppressed=" + std::to_string(k.suppressed) + ", direct_failed=" + std::to_string(k.direct_failed);
}

GameP2pCandidates::Candidate& GameP2pCandidates::candidate(const Endpoint& peer, base::Clock::time_point now) {
  auto [it, inserted] = peers_.try_emplace(peer);
  if (inserted) it->second.phase_start = now;
  return it->second;
}

// Enough packets on the current path and the wait is over, with no reply
// (a reply would have moved the candidate out of this phase).
bool GameP2pCandidates::no_reply_due(std::uint64_t packets, const Candidate& c, base::Clock::time_point now) const {
  return packets >= settings_.no_reply_packets && now - c.phase_start >= settings_.no_reply_timeout;
}

GameP2pCandidates::Route GameP2pCandidates::after_native_no_reply(const Endpoint& peer, Candidate& c,
                                                                  base::Clock::time_point now) {
  if (settings_.policy != GameP2pFallbackPolicy::LowPing) {
    suppress(peer, c, now);
    return drop_suppressed(peer, c, now);
  }
  if (!is_public_peer(peer)) {
    fail_direct(peer, c, "game direct fallback rejected non-public game peer " + endpoint_text(peer), now);
    return drop_suppressed(peer, c, now);
  }
  if (!direct_socket_open_) return Route::OpenDirectFallback;
  start_direct_probing(peer, c, now);
  ++c.direct_packets;
  return Route::Direct;
}

GameP2pCandidates::Route GameP2pCandidates::drop_suppressed(const Endpoint& peer, Candidate& c,
                                                            base::Clock::time_point now) {
  ++c.suppressed_packets;
  if (throttle_->admit(tun_udp_key::kCandidateSuppressed))
    line_("tun-udp: game P2P candidate suppressed to force TURN: " + flow_fields() + ", target=" + endpoint_text(peer) +
          ", packets=" + std::to_string(c.suppressed_packets) +
          ", elapsed_ms=" + std::to_string(elapsed_ms(c.phase_start, now)));
  return Route::Drop;
}

// Every state entry prints one transition line; elapsed_ms is the time spent
// in the phase being left.
void GameP2pCandidates::enter(const Endpoint& peer, Candidate& c, CandidateState next, base::Clock::time_point now,
                              std::string_view extra) {
  std::string text = "tun-udp: game P2P candidate transition: " + flow_fields() + ", target=" + endpoint_text(peer) +
                     ", state=" + std::string(to_string(next)) + ", native_packets=" + std::to_string(c.native_packets);
  if (shows_direct_packets(next)) text += ", direct_packets=" + std::to_string(c.direct_packets);
  text += ", elapsed_ms=" + std::to_string(elapsed_ms(c.phase_start, now));
  text += extra;
  c.state = next;
  c.phase_start = now;
  line_(text);
}

void GameP2pCandidates::start_direct_probing(const Endpoint& peer, Candidate& c, base::Clock::time_point now) {
  ++counters_.direct_attempted;
  enter(peer, c, CandidateState::DirectProbing, now);
}

void GameP2pCandidates::suppress(const Endpoint& peer, Candidate& c, base::Clock::time_point now) {
  ++counters_.suppressed;
  c.suppressed_until = now + settings_.suppress_ttl;
  c.suppressed_packets = 0;
  enter(peer, c, CandidateState::SuppressedToForceTurn, now);
}

void GameP2pCandidates::fail_direct(const Endpoint& peer, Candidate& c, std::string_view error,
                                    base::Clock::time_point now) {
  line_("tun-udp: game P2P direct fallback failed; suppressing to force TURN: " + flow_fields() +
        ", target=" + endpoint_text(peer) + " (" + std::string(error) + ")");
  ++counters_.direct_failed;
  suppress(peer, c, now);
}

void GameP2pCandidates::announce() {
  if (announced_) return;
  announced_ = true;
  line_("tun-udp: GameP2P flow diagnostics enabled: " + flow_fields() + ", game_p2p_fallback_policy=" +
        std::string(to_string(settings_.policy)) + ", recent_activity_scope=same_src_addr");
}

std::string GameP2pCandidates::flow_fields() const {
  return "assoc_id=" + std::to_string(assoc_id_) + ", client_local_port=" + std::to_string(client_local_port_);
}

}  // namespace vorn::client
