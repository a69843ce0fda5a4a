// The per-flow table of a game's peer-to-peer candidates: each remote peer of
// a candidate flow walks New -> NativeOk | NativeNoReply -> DirectProbing
// (low_ping) -> DirectOk, or is suppressed so the game gives up on it and
// falls back to its relay server. Sans-I/O: the flow worker reports what
// happened and asks where each datagram goes; time comes from the clock seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "client/config/client_config.hpp"
#include "client/tunmode/udp_classify.hpp"

namespace vorn::client {

enum class CandidateState { New, NativeOk, NativeNoReply, DirectProbing, DirectOk, SuppressedToForceTurn };
std::string_view to_string(CandidateState state);  // "New", "NativeOk", ...

struct GameP2pCounters {
  std::uint64_t relay_activity = 0;
  std::uint64_t classified = 0;
  std::uint64_t not_classified = 0;
  std::uint64_t native_ok = 0;
  std::uint64_t native_no_reply = 0;
  std::uint64_t direct_attempted = 0;
  std::uint64_t direct_ok = 0;
  std::uint64_t suppressed = 0;
  std::uint64_t direct_failed = 0;
};

struct GameP2pSettings {
  GameP2pFallbackPolicy policy = GameP2pFallbackPolicy::Balanced;
  std::uint32_t no_reply_packets = 3;
  std::chrono::milliseconds no_reply_timeout{2500};
  std::chrono::seconds suppress_ttl{60};

  // From the validated configuration.
  static GameP2pSettings from_config(const ClientConfig& config);
};

// One per candidate flow, driven by that flow's worker only (no lock). The
// table grows by one entry per peer the application sends to and lives as
// long as the flow.
class GameP2pCandidates {
 public:
  // What the worker does with one datagram to a peer.
  enum class Route {
    Native,              // over the native UDP side channel
    Direct,              // on the direct fallback socket
    Drop,                // suppressed, or refused for the direct path
    OpenDirectFallback,  // open the direct fallback socket, then report direct_fallback_opened/_failed
  };

  // Lines go to `line` (standard error when empty); the throttled ones pass
  // `throttle` first. `clock` and `throttle` must outlive the table.
  GameP2pCandidates(GameP2pSettings settings, std::uint32_t assoc_id, std::uint16_t client_local_port,
                    const base::Clock& clock, ThrottledLog& throttle, LineSink line);

  // The per-flow relay-activity and candidate-decision lines, with their counters.
  void note_relay_activity(const asio::ip::address& source, const asio::ip::udp::endpoint& target,
                           std::size_t payload_len);
  void note_candidate_decision(const asio::ip::address& source, const asio::ip::udp::endpoint& target,
                               std::size_t payload_len, bool recent_activity, bool classified_as_game);

  // One datagram to `peer`: due transitions first (no reply in time,
  // suppression over), then the route, counting the packet on its path.
  Route outgoing(const asio::ip::udp::endpoint& peer);

  // After Route::OpenDirectFallback: the socket is open (its line is printed
  // once per flow) and the peer probes directly. The datagram that asked for
  // the socket is its first direct packet: send it there.
  void direct_fallback_opened(const asio::ip::udp::endpoint& peer, std::string_view direct_socket_local);
  // The socket could not be had, or a direct send to the peer failed: the
  // peer is suppressed so the game falls back to its relay.
  void direct_fallback_failed(const asio::ip::udp::endpoint& peer, std::string_view error);

  // A reply over the native side channel; a new candidate becomes NativeOk.
  void native_reply(const asio::ip::udp::endpoint& peer, std::string_view native_socket_local);
  // A reply on the direct fallback socket. True when the peer is one being
  // probed or used directly (the reply goes to the application); any other
  // sender is dropped with a throttled line.
  bool direct_reply(const asio::ip::udp::endpoint& peer);

  // New for a peer never sent to.
  CandidateState state(const asio::ip::udp::endpoint& peer) const;
  const GameP2pCounters& counters() const { return counters_; }
  bool direct_fallback_open() const { return direct_socket_open_; }

  // "tun-udp: GameP2P summary: ..." for a flow of this age.
  std::string summary(std::chrono::seconds age) const;

 private:
  struct Candidate {
    CandidateState state = CandidateState::New;
    std::uint64_t native_packets = 0;
    std::uint64_t direct_packets = 0;
    std::uint64_t suppressed_packets = 0;
    base::Clock::time_point phase_start;
    base::Clock::time_point suppressed_until;
  };

  Candidate& candidate(const asio::ip::udp::endpoint& peer, base::Clock::time_point now);
  bool no_reply_due(std::uint64_t packets, const Candidate& c, base::Clock::time_point now) const;
  Route after_native_no_reply(const asio::ip::udp::endpoint& peer, Candidate& c, base::Clock::time_point now);
  Route drop_suppressed(const asio::ip::udp::endpoint& peer, Candidate& c, base::Clock::time_point now);
  void enter(const asio::ip::udp::endpoint& peer, Candidate& c, CandidateState next, base::Clock::time_point now,
             std::string_view extra = {});
  void start_direct_probing(const asio::ip::udp::endpoint& peer, Candidate& c, base::Clock::time_point now);
  void suppress(const asio::ip::udp::endpoint& peer, Candidate& c, base::Clock::time_point now);
  void fail_direct(const asio::ip::udp::endpoint& peer, Candidate& c, std::string_view error,
                   base::Clock::time_point now);
  void announce();
  std::string flow_fields() const;  // "assoc_id=..., client_local_port=..."

  GameP2pSettings settings_;
  std::uint32_t assoc_id_;
  std::uint16_t client_local_port_;
  const base::Clock* clock_;
  ThrottledLog* throttle_;
  LineSink line_;
  bool announced_ = false;
  bool direct_socket_open_ = false;
  GameP2pCounters counters_;
  std::map<asio::ip::udp::endpoint, Candidate> peers_;
};

}  // namespace vorn::client
