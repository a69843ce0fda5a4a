// One TCP connection terminated by the stack, as a state machine that is
// handed segments, client wake-ups and the time, and appends the packets it
// sends to `out`. It plays the server: it answers the handshake, acknowledges
// every in-order data segment at once, keeps no out-of-order data, advertises
// a constant window, retransmits the oldest unacknowledged segment every
// 300 ms and on the third duplicate ACK, and has no congestion control.
//
// Acknowledgements, the send window and retransmission stay alive after the
// application's FIN until everything sent has been acknowledged, so a
// half-closed application still receives a long answer to its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "tun/four_tuple.hpp"
#include "tun/ip_packet.hpp"
#include "tun/packet.hpp"
#include "tun/tcp_flow_pipe.hpp"

namespace vorn::tun {

// SynReceived: SYN-ACK sent, waiting for the handshake's ACK. Closing: one
// direction has finished. Lingering: both have; released 200 ms later.
enum class TcpFlowState { SynReceived, Established, Closing, Lingering, Released };
std::string_view to_string(TcpFlowState state);

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
inline constexpr auto kRetransmitInterval = std::chrono::milliseconds(300);
inline constexpr auto kLingerTime = std::chrono::milliseconds(200);
inline constexpr std::uint32_t kMaxBytesInFlight = 16777216;

// The initial sequence number from the wall clock's microseconds and the
// four-tuple.
std::uint32_t tcp_initial_sequence(std::uint64_t wall_micros, const FourTuple& tuple);

struct TcpFlowSetup {
  FourTuple tuple;
  std::uint64_t serial = 0;
  std::uint16_t mss = 0;
  std::uint8_t shift = 0;  // the application's window scale, capped at 8
  std::uint32_t peer_isn = 0;
  std::uint32_t isn = 0;
  // Payload one built segment may carry; above the MSS it goes to an
  // adapter that cuts it at the MSS (0: the MSS).
  std::uint32_t segment_bytes = 0;
};

class TcpFlow {
 public:
  using time_point = base::Clock::time_point;

  TcpFlow(const TcpFlowSetup& setup, std::shared_ptr<TcpFlowPipe> pipe);
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;
  ~TcpFlow();

  // Sends the SYN-ACK.
  void start(time_point now, std::vector<Packet>& out);
  void on_segment(const TcpHeader& segment, time_point now, std::vector<Packet>& out);
  // The client wrote, shut down, aborted or dropped its stream.
  void on_client(time_point now, std::vector<Packet>& out);
  void on_timer(time_point now, std::vector<Packet>& out);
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
  std::uint8_t shift() const { return setup_.shift; }
  std::uint32_t isn() const { return setup_.isn; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t snd_una() const { return snd_una_; }
  std::uint32_t rcv_nxt() const { return rcv_nxt_; }
  std::uint64_t send_window() const { return send_window_; }
  std::uint64_t bytes_in_flight() const { return in_flight_; }
  std::size_t unacknowledged_segments() const { return retransmit_.size() - retransmit_head_; }

 private:
  struct Unacknowledged {
    time_point sent;
    Packet packet;
    std::uint32_t length;
    std::uint32_t end_sequence;
  };

  void on_ack(const TcpHeader& segment, time_point now, std::vector<Packet>& out);
  void on_payload(const TcpHeader& segment, std::vector<Packet>& out);
  void on_fin(const TcpHeader& segment, std::vector<Packet>& out);
  void pump(time_point now, std::vector<Packet>& out);
  void send_fin(time_point now, std::vector<Packet>& out);
  void send_reset(std::vector<Packet>& out);
  void send_pure_ack(std::vector<Packet>& out);
  Packet build(std::uint8_t flags, std::uint32_t sequence, base::ByteSpan payload) const;
  void queue_for_retransmit(time_point now, Packet packet, std::uint32_t length);
  Unacknowledged* oldest();
  void settle(time_point now);
  void release();

  const TcpFlowSetup setup_;
  const std::shared_ptr<TcpFlowPipe> pipe_;
  TcpFlowState state_ = TcpFlowState::SynReceived;
  time_point handshake_deadline_{};
  time_point linger_until_{};

  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint64_t send_window_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint8_t duplicate_acks_ = 0;
  // Oldest first, from `retransmit_head_` on.
  std::vector<Unacknowledged> retransmit_;
  std::size_t retransmit_head_ = 0;

  // The client's chunks not yet cut into segments; the first from `offset_`.
  std::vector<base::Bytes> pending_;
  std::vector<base::ByteSpan> gathered_;  // one segment's parts of them
  std::size_t pending_head_ = 0;
  std::size_t pending_offset_ = 0;

  bool fin_received_ = false;  // the application's FIN was accepted
  bool fin_sent_ = false;      // the client's end went out as FIN
};

}  // namespace vorn::tun
