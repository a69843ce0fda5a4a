// One TCP connection terminated by the stack, as a state machine that is
// handed segments, client wake-ups and the time, and appends the packets it
// sends to `out`. It plays the server.
//
// Towards the client it advertises the room the pipe really has (never
// pulling back an edge it offered), keeps segments that arrive beyond a gap
// within that window and tells the application of them with SACK blocks,
// acknowledges every second full segment or after a short delay (at once
// for a short segment, a gap, a FIN), and sends a window update when the
// client's reads reopen a small window. Towards the application it
// retransmits on a timer from the measured round trip (RFC 6298), on three
// duplicate ACKs (RFC 5681), and during recovery only what the
// application's SACK blocks show missing, and with a probe of the last
// segment when the tail of a flight went unanswered (RFC 8985's tail-loss
// probe); a Reno-style congestion window
// bounds what is in flight. RSTs and SYNs are taken only as RFC 5961 says,
// answered otherwise with a rate-limited challenge ACK.
//
// Acknowledgements, the send window and retransmission stay alive after the
// application's FIN until everything sent has been acknowledged, so a
// half-closed application still receives a long answer to its end.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "tun/chunk_queue.hpp"
#include "tun/four_tuple.hpp"
#include "tun/ip_packet.hpp"
#include "platform/tun_packet.hpp"
#include "tun/tcp_flow_pipe.hpp"

namespace vorn::tun {

// SynReceived: SYN-ACK sent, waiting for the handshake's ACK. Closing: one
// direction has finished. Lingering: both have; released 200 ms later.
enum class TcpFlowState { SynReceived, Established, Closing, Lingering, Released };
std::string_view to_string(TcpFlowState state);

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The retransmission timeout before a round trip is measured, its floor (a
// local adapter answers in microseconds, but a program may hold its ACK for
// a delayed-ACK period) and its ceiling after back-off.
inline constexpr auto kInitialRetransmitTimeout = std::chrono::milliseconds(200);
inline constexpr auto kMinRetransmitTimeout = std::chrono::milliseconds(50);
inline constexpr auto kMaxRetransmitTimeout = std::chrono::seconds(60);
// The longest an application's TCP holds the ACK of a lone segment.
inline constexpr auto kPeerDelayedAck = std::chrono::milliseconds(200);
// How long an ACK for a lone full segment may wait for a second one.
inline constexpr auto kDelayedAckTime = std::chrono::milliseconds(20);
// The floor of the tail-loss probe's timeout (two round trips otherwise):
// below it a program's scheduling alone would look like a loss.
inline constexpr auto kMinProbeTimeout = std::chrono::milliseconds(10);
inline constexpr auto kLingerTime = std::chrono::milliseconds(200);
inline constexpr std::uint32_t kMaxBytesInFlight = 16777216;
// Challenge ACKs (RFC 5961) a flow sends per second at most.
inline constexpr int kChallengeAcksPerSecond = 10;
// Out-of-order pieces a flow holds at most (their bytes are bounded by the
// window it offered).
inline constexpr std::size_t kMaxHeldSegments = 1024;

// The initial sequence number from the wall clock's microseconds and the
// four-tuple.
std::uint32_t tcp_initial_sequence(std::uint64_t wall_micros, const FourTuple& tuple);

struct TcpFlowSetup {
  FourTuple tuple{};
  std::uint64_t serial = 0;
  std::uint16_t mss = 0;        // offered in the SYN-ACK
  std::uint16_t send_mss = 0;   // the most the application takes in one segment
  std::uint8_t shift = 0;       // the application's window scale, capped at 8
  bool sack_permitted = false;  // the application offered SACK
  std::uint32_t peer_isn = 0;
  std::uint32_t isn = 0;
  // The most payload one built segment carries; above send_mss only where
  // the device splits segments at send_mss itself. 0: send_mss.
  std::uint32_t max_segment_payload = 0;
  // False for a flow made from a SYN cookie: its SYN-ACK went out unrecorded,
  // so the handshake gives no round-trip sample.
  bool handshake_timed = true;
};

class TcpFlow {
 public:
  using time_point = base::Clock::time_point;
  using duration = base::Clock::duration;

  TcpFlow(const TcpFlowSetup& setup, std::shared_ptr<TcpFlowPipe> pipe);
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;
  ~TcpFlow();

  // Sends the SYN-ACK.
  void start(time_point now, std::vector<platform::TunPacket>& out);
  // A segment without RST, and without SYN unless the flow is synchronized.
  void on_segment(const TcpHeader& segment, time_point now, std::vector<platform::TunPacket>& out);
  // An RST: true when it is taken (its sequence is exactly the next
  // expected); one merely in the window gets a challenge ACK.
  bool on_reset(const TcpHeader& segment, time_point now, std::vector<platform::TunPacket>& out);
  // Whether a SYN for this four-tuple starts a fresh flow; a synchronized
  // flow answers it with a challenge ACK instead.
  bool on_syn(time_point now, std::vector<platform::TunPacket>& out);
  // The client wrote, read, shut down, aborted or dropped its stream.
  void on_client(time_point now, std::vector<platform::TunPacket>& out);
  void on_timer(time_point now, std::vector<platform::TunPacket>& out);
  // The flow is taken out of the table early (a new SYN, the end of the
  // loop): the client reads end-of-stream and its writes fail.
  void end();
  // The application's RST: as end(), but the client reads a reset, so the
  // abort goes on to the other side as one.
  void end_by_reset();

  // When on_timer has something to do next.
  std::optional<time_point> deadline() const;
  TcpFlowState state() const { return state_; }

  // Scheduling state kept for the stack's timer queue.
  std::optional<time_point> armed;

  TcpFlowPipe& pipe() const { return *pipe_; }
  const std::shared_ptr<TcpFlowPipe>& shared_pipe() const { return pipe_; }
  const FourTuple& tuple() const { return setup_.tuple; }
  std::uint64_t serial() const { return setup_.serial; }
  std::uint16_t mss() const { return setup_.mss; }
  std::uint16_t send_mss() const { return setup_.send_mss; }
  std::uint8_t shift() const { return setup_.shift; }
  bool sack_permitted() const { return setup_.sack_permitted; }
  std::uint32_t isn() const { return setup_.isn; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t snd_una() const { return snd_una_; }
  std::uint32_t rcv_nxt() const { return rcv_nxt_; }
  // The right edge of the window offered to the application.
  std::uint32_t rcv_adv() const { return rcv_adv_; }
  std::uint64_t send_window() const { return send_window_; }
  std::uint64_t bytes_in_flight() const { return snd_nxt_ - snd_una_; }
  std::uint64_t congestion_window() const { return cwnd_; }
  duration retransmit_timeout() const { return rto_; }
  std::size_t held_bytes() const { return held_bytes_; }
  // An ACK is being delayed (at most kDelayedAckTime).
  bool ack_pending() const { return delayed_ack_.has_value(); }

 private:
  struct Held {
    std::uint32_t start;
    base::Bytes bytes;
  };

  // Receiving.
  bool acceptable(std::uint32_t sequence) const;
  void on_payload(const TcpHeader& segment, time_point now, std::vector<platform::TunPacket>& out);
  void hold(std::uint32_t start, base::ByteSpan bytes);
  void note_recent(std::uint32_t start, std::uint32_t end);
  void deliver_held();
  void accept_fin();
  void ack_now(std::vector<platform::TunPacket>& out);
  void ack_later(std::size_t bytes, time_point now, std::vector<platform::TunPacket>& out);
  void maybe_window_update(std::vector<platform::TunPacket>& out);
  std::uint16_t window_field();
  std::size_t sack_blocks(std::array<SackBlock, kMaxSackBlocks>& blocks) const;
  bool challenge(time_point now, std::vector<platform::TunPacket>& out);

  // Sending.
  // False when the segment is to be dropped (an ACK for what was never sent).
  bool on_ack(const TcpHeader& segment, time_point now, std::vector<platform::TunPacket>& out);
  void take_sack(const TcpHeader& segment);
  void on_new_ack(std::uint32_t ack, time_point now);
  void enter_recovery(std::uint32_t lost_end);
  void transmit(time_point now, std::vector<platform::TunPacket>& out);
  bool retransmit_hole(time_point now, std::vector<platform::TunPacket>& out, bool forced);
  void send_segment(std::uint32_t sequence, std::size_t most, time_point now, std::vector<platform::TunPacket>& out);
  std::uint64_t pipe_estimate() const;
  std::uint64_t reduced_window() const;
  std::uint32_t sacked_from(std::uint32_t from) const;
  void rtt_sample(duration sample);
  duration retransmit_after() const;
  void arm_retransmit(time_point now);
  void arm_probe(time_point now);
  void send_probe(time_point now, std::vector<platform::TunPacket>& out);
  void send_fin(time_point now, std::vector<platform::TunPacket>& out);
  void send_reset(std::vector<platform::TunPacket>& out);
  platform::TunPacket build(std::uint8_t flags, std::uint32_t sequence, base::ByteSpan payload, bool with_sack = false);
  // `segment_size`: where the device may cut a payload longer than send_mss.
  platform::TunPacket build(std::uint8_t flags, std::uint32_t sequence, std::span<const base::ByteSpan> parts,
                            std::uint16_t segment_size, bool with_sack = false);
  void settle(time_point now);
  void release();

  const TcpFlowSetup setup_;
  const std::shared_ptr<TcpFlowPipe> pipe_;
  const std::uint32_t max_payload_;
  TcpFlowState state_ = TcpFlowState::SynReceived;
  time_point handshake_deadline_{};
  time_point syn_ack_sent_{};
  time_point linger_until_{};

  // ---- receiving ----
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t rcv_adv_ = 0;
  std::vector<Held> held_;  // beyond rcv_nxt, sorted, disjoint
  std::size_t held_bytes_ = 0;
  // Starts of the held blocks most recently added to, newest first.
  std::array<std::uint32_t, kMaxSackBlocks> recent_{};
  std::size_t recent_count_ = 0;
  std::optional<std::uint32_t> held_fin_;  // where a FIN beyond a gap sits
  std::size_t unacked_bytes_ = 0;          // taken in order, not yet acknowledged
  std::optional<time_point> delayed_ack_;
  std::size_t wake_requested_ = 0;  // the room last asked of the pipe
  time_point challenge_epoch_{};
  int challenges_ = 0;

  // ---- sending ----
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint64_t send_window_ = 0;
  std::uint64_t max_send_window_ = 0;
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint8_t duplicate_acks_ = 0;
  // The client's bytes from snd_una on: sent up to snd_nxt, then waiting.
  ChunkQueue send_buffer_;
  std::vector<base::Bytes> taken_;
  std::vector<base::ByteSpan> gathered_;  // one device-cut segment's parts
  // What the application's SACK blocks show held above snd_una.
  std::vector<SackBlock> scoreboard_;
  std::uint64_t cwnd_ = 0;
  std::uint64_t ssthresh_ = UINT64_MAX;
  bool in_recovery_ = false;
  bool after_timeout_ = false;        // the recovery a timeout began: slow start
  std::uint32_t recovery_point_ = 0;  // recovery ends once this is acknowledged
  std::uint32_t lost_end_ = 0;        // unsacked bytes below it count as lost
  std::uint32_t high_rxt_ = 0;        // resent in this recovery up to here
  // RFC 6298 state; one segment timed at a time, never a resent one (Karn).
  std::optional<duration> srtt_;
  duration rttvar_{};
  duration rto_ = kInitialRetransmitTimeout;
  // When the retransmission timer started; it runs out retransmit_after()
  // later, which follows what is in flight.
  std::optional<time_point> retransmit_from_;
  std::optional<std::uint32_t> timed_end_;
  // The tail-loss probe: when it is due, and while one is out, snd_nxt as
  // it was sent (its episode ends once that is acknowledged).
  std::optional<time_point> probe_at_;
  std::optional<std::uint32_t> probe_end_;
  std::uint32_t last_segment_start_ = 0;  // of the newest data segment sent
  time_point timed_sent_{};

  bool fin_received_ = false;  // the application's FIN was accepted
  bool fin_sent_ = false;      // the client's end went out as FIN
  std::uint32_t fin_sequence_ = 0;
};

}  // namespace vorn::tun
