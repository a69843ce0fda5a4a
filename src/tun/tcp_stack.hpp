// The TCP side of the stack: the connection table keyed by four-tuple, the
// dispatch of each arriving segment, and the flows' timers as one queue of
// deadlines. It is handed parsed segments, client wake-ups and the time
// (from the clock seam) and appends what it sends to `out`; it never waits,
// so the ingress loop (or a test) drives it one event at a time.
//
// A SYN is answered at once and costs a small half-open entry; beyond
// `kMaxHalfOpenFlows` of them it costs nothing at all: the SYN-ACK carries a
// cookie, and the flow is made from the handshake's ACK (without SACK, which
// the cookie cannot remember). Only the ACK that completes a handshake
// yields an offer, which the caller hands to whoever accepts connections and
// then starts (nothing more to send) or discards (the flow ends). The stack
// never answers a segment it has no flow or cookie for, and drops a segment
// whose checksum fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "tun/four_tuple.hpp"
#include "tun/ip_packet.hpp"
#include "platform/tun_packet.hpp"
#include "tun/tcp_flow.hpp"
#include "tun/tcp_flow_pipe.hpp"

namespace vorn::tun {

// An accepted connection as the client receives it: the pipe its stream
// reads and writes, and the two endpoints.
struct AcceptedConnection {
  std::shared_ptr<TcpFlowPipe> pipe;
  Ipv4Endpoint application;
  Ipv4Endpoint remote;
};

// MTU − 40, never below 536.
std::uint16_t offered_mss(std::uint16_t mtu);

// A SYN asking for a smaller MSS is refused with an RST: no real stack asks
// for one, and segments of a few bytes would cost 40 bytes of headers each.
inline constexpr std::uint16_t kMinimumMss = 64;
// Unread bytes a flow queues for its client: the window it advertises to
// the application, and never less than this.
inline constexpr std::size_t kMinimumToClientLimit = 256 * 1024;
// Bytes a client may have waiting to be segmented before its writes wait.
inline constexpr std::size_t kFromClientLimit = 1024 * 1024;
// Flows waiting for their handshake's ACK that keep an entry; SYNs beyond
// them are answered with a cookie.
inline constexpr std::size_t kMaxHalfOpenFlows = 1024;

class TcpStack {
 public:
  using time_point = base::Clock::time_point;

  // `max_segment_payload`: the TCP payload a segment to the application may carry
  // when the adapter cuts it at the MSS (0: every segment fits the MTU).
  TcpStack(std::uint16_t mtu, const base::Clock& clock, std::uint32_t max_segment_payload = 0);
  TcpStack(const TcpStack&) = delete;
  TcpStack& operator=(const TcpStack&) = delete;
  // Ends every flow.
  ~TcpStack();

  // One segment from the application. A connection whose handshake has
  // just completed comes back as an offer, to be started or discarded before
  // the next call.
  std::optional<AcceptedConnection> on_segment(const Ipv4Packet& ip, const TcpHeader& tcp,
                                               std::vector<platform::TunPacket>& out);
  void start_offer(std::vector<platform::TunPacket>& out);
  void discard_offer(std::vector<platform::TunPacket>& out);

  // Flows whose clients wrote, shut down or went away.
  void on_wakeups(std::vector<platform::TunPacket>& out);
  // Flows whose deadlines have come.
  void on_timers(std::vector<platform::TunPacket>& out);
  // The earliest deadline, possibly one that has since moved later.
  std::optional<time_point> next_deadline() const;
  // Pipes call `notify` when a wake-up is waiting for on_wakeups.
  void set_wakeup_notify(std::function<void()> notify);

  // Ends every flow: clients read end-of-stream, writes fail.
  void end_all();

  std::uint16_t offered_mss() const { return mss_; }
  std::size_t flow_count() const { return flows_.size(); }
  std::size_t half_open_count() const { return half_open_; }
  const TcpFlow* find(const FourTuple& tuple) const;

 private:
  struct Offer {
    FourTuple tuple;
    std::uint64_t serial;
  };
  struct Timer {
    time_point when;
    FourTuple tuple;
    std::uint64_t serial;
    bool operator>(const Timer& other) const { return when > other.when; }
  };
  using FlowTable = std::unordered_map<FourTuple, std::unique_ptr<TcpFlow>, FourTupleHash>;

  TcpFlowSetup setup_from_syn(const FourTuple& tuple, const TcpHeader& syn);
  std::unique_ptr<TcpFlow> make_flow(const TcpFlowSetup& setup);
  void on_syn(const FourTuple& tuple, const TcpHeader& syn, std::vector<platform::TunPacket>& out);
  // A flow from a cookie the handshake's ACK returns, or nothing.
  std::optional<AcceptedConnection> on_cookie(const FourTuple& tuple, const TcpHeader& ack,
                                              std::vector<platform::TunPacket>& out);
  std::uint32_t cookie_mac(const FourTuple& tuple, std::uint32_t peer_isn, std::uint64_t period,
                           std::uint32_t fields) const;
  std::uint64_t cookie_period() const;
  // Releases a flow that has ended, or queues its next deadline; a flow
  // whose handshake has just completed comes back as an offer.
  std::optional<AcceptedConnection> after_event(FlowTable::iterator it, bool was_half_open);
  void refuse(const Ipv4Packet& ip, const TcpHeader& tcp, std::vector<platform::TunPacket>& out);
  void erase(const FourTuple& tuple, bool by_reset = false);

  const std::uint16_t mss_;
  const std::uint32_t max_segment_payload_;
  const base::Clock& clock_;
  const std::shared_ptr<TcpWakeups> wakeups_;
  FlowTable flows_;
  std::optional<Offer> offer_;
  std::size_t half_open_ = 0;
  // The cookies' key, drawn once per stack.
  std::uint64_t cookie_key_[2] = {0, 0};
  std::vector<platform::TunPacket> discarded_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t next_serial_ = 1;
  std::vector<TcpWakeups::Entry> woken_;
};

}  // namespace vorn::tun
