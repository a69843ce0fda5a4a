#include "tun/tcp_flow.hpp"

#include <algorithm>

namespace vorn::tun {
namespace {

// Sequence-space comparisons (RFC 1982 serial arithmetic on 32 bits).
bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }
bool seq_ge(std::uint32_t a, std::uint32_t b) { return seq_le(b, a); }
std::uint32_t seq_max(std::uint32_t a, std::uint32_t b) { return seq_lt(a, b) ? b : a; }
std::uint32_t seq_min(std::uint32_t a, std::uint32_t b) { return seq_lt(a, b) ? a : b; }

}  // namespace

std::string_view to_string(TcpFlowState state) {
  switch (state) {
    case TcpFlowState::SynReceived: return "SynReceived";
    case TcpFlowState::Established: return "Established";
    case TcpFlowState::Closing: return "Closing";
    case TcpFlowState::Lingering: return "Lingering";
    case TcpFlowState::Released: return "Released";
  }
  return "?";
}

std::uint32_t tcp_initial_sequence(std::uint64_t wall_micros, const FourTuple& tuple) {
  const auto t = static_cast<std::uint32_t>(wall_micros);
  const std::uint32_t p = tuple.application.port + 65536u * tuple.remote.port;
  std::uint32_t h = (t ^ tuple.application.address) * 0x9E3779B1u;
  h = (h ^ p) * 0x85EBCA77u;
  return (h ^ tuple.remote.address) * 0xC2B2AE3Du;
}

TcpFlow::TcpFlow(const TcpFlowSetup& setup, std::shared_ptr<TcpFlowPipe> pipe)
    : setup_(setup),
      pipe_(std::move(pipe)),
      max_payload_(setup.max_segment_payload > setup.send_mss ? setup.max_segment_payload : setup.send_mss) {
  rcv_nxt_ = setup_.peer_isn + 1;
  rcv_adv_ = rcv_nxt_;
  snd_nxt_ = setup_.isn;
  snd_una_ = setup_.isn;
  // RFC 6928's initial window.
  cwnd_ = std::uint64_t{10} * setup_.send_mss;
}

TcpFlow::~TcpFlow() { pipe_->end_flow(); }

void TcpFlow::start(time_point now, std::vector<platform::TunPacket>& out) {
  // The window of a SYN is never scaled (RFC 7323).
  const auto window = static_cast<std::uint16_t>(std::min<std::size_t>(pipe_->room(), 0xFFFF));
  rcv_adv_ = rcv_nxt_ + window;
  TcpSegment syn_ack{.from = setup_.tuple.remote,
                     .to = setup_.tuple.application,
                     .sequence = setup_.isn,
                     .acknowledgement = rcv_nxt_,
                     .flags = tcp_flag::kSyn | tcp_flag::kAck,
                     .mss = setup_.mss,
                     .window = window,
                     .sack_permitted = setup_.sack_permitted};
  if (setup_.shift != 0) syn_ack.window_scale = setup_.shift;
  out.push_back(platform::make_tun_packet(build_tcp_segment(syn_ack)));
  snd_nxt_ = setup_.isn + 1;
  snd_una_ = snd_nxt_;
  high_rxt_ = lost_end_ = recovery_point_ = snd_una_;
  syn_ack_sent_ = now;
  handshake_deadline_ = now + kHandshakeTimeout;
}

void TcpFlow::on_segment(const TcpHeader& segment, time_point now, std::vector<platform::TunPacket>& out) {
  switch (state_) {
    case TcpFlowState::SynReceived:
      if ((segment.flags & tcp_flag::kAck) == 0 || (segment.flags & tcp_flag::kSyn) != 0 ||
          segment.acknowledgement != snd_nxt_) {
        handshake_deadline_ = now + kHandshakeTimeout;
        return;
      }
      state_ = TcpFlowState::Established;
      send_window_ = std::uint64_t{segment.window} << setup_.shift;
      max_send_window_ = send_window_;
      snd_wl1_ = segment.sequence;
      snd_wl2_ = segment.acknowledgement;
      // The handshake gives the first round-trip sample (RFC 6298 allows it).
      if (setup_.handshake_timed) rtt_sample(now - syn_ack_sent_);
      // The handshake's ACK may carry data already: it is read as any other.
      break;
    case TcpFlowState::Established:
    case TcpFlowState::Closing:
      if (segment.flags & tcp_flag::kSyn) {
        on_syn(now, out);
        return;
      }
      break;
    case TcpFlowState::Lingering:
    case TcpFlowState::Released: return;
  }
  if ((segment.flags & tcp_flag::kAck) && !on_ack(segment, now, out)) return;
  if (!segment.payload.empty()) {
    on_payload(segment, now, out);
  } else if ((segment.flags & tcp_flag::kFin) == 0 && !acceptable(segment.sequence)) {
    // A segment outside the window is answered with an ACK (RFC 9293
    // 3.10.7.4): a zero-window probe at rcv_nxt - 1 learns so that the
    // window has opened, should the update have been lost.
    ack_now(out);
  }
  if (segment.flags & tcp_flag::kFin) {
    const std::uint32_t at = segment.sequence + static_cast<std::uint32_t>(segment.payload.size());
    if (!fin_received_ && at == rcv_nxt_) {
      accept_fin();
    } else if (!fin_received_ && seq_gt(at, rcv_nxt_) && seq_lt(at, rcv_adv_)) {
      held_fin_ = at;  // taken once the gap before it fills
    }
    ack_now(out);
  }
  transmit(now, out);
  settle(now);
}

// RFC 9293's test for a segment without data.
bool TcpFlow::acceptable(std::uint32_t sequence) const {
  if (rcv_adv_ == rcv_nxt_) return sequence == rcv_nxt_;
  return seq_ge(sequence, rcv_nxt_) && seq_lt(sequence, rcv_adv_);
}

bool TcpFlow::on_reset(const TcpHeader& segment, time_point now, std::vector<platform::TunPacket>& out) {
  if (state_ == TcpFlowState::Released) return false;
  if (segment.sequence == rcv_nxt_) return true;
  // RFC 5961 3.2: in the window but not exact, the application is asked to
  // confirm with an ACK; anything else is dropped.
  if (seq_gt(segment.sequence, rcv_nxt_) && seq_lt(segment.sequence, rcv_adv_)) challenge(now, out);
  return false;
}

bool TcpFlow::on_syn(time_point now, std::vector<platform::TunPacket>& out) {
  if (state_ != TcpFlowState::Established && state_ != TcpFlowState::Closing) return true;
  // RFC 5961 4.2: a program that really started again answers the
  // challenge with an RST at rcv_nxt, which is taken, and retries its SYN.
  challenge(now, out);
  return false;
}

void TcpFlow::on_client(time_point now, std::vector<platform::TunPacket>& out) {
  if (state_ == TcpFlowState::Released || state_ == TcpFlowState::Lingering) return;
  // The application holds the SYN-ACK and counts itself connected, so even
  // an abort before the handshake's ACK is answered with a reset.
  if (state_ == TcpFlowState::SynReceived) {
    if (pipe_->closing() == TcpFlowPipe::Closing::Abort) {
      send_reset(out);
      release();
    }
    return;
  }
  transmit(now, out);
  if (state_ == TcpFlowState::Released) return;
  maybe_window_update(out);
  settle(now);
}

void TcpFlow::on_timer(time_point now, std::vector<platform::TunPacket>& out) {
  switch (state_) {
    case TcpFlowState::SynReceived:
      if (now >= handshake_deadline_) release();
      return;
    case TcpFlowState::Established:
    case TcpFlowState::Closing:
      if (delayed_ack_ && now >= *delayed_ack_) ack_now(out);
      // A timer that ran late finds the timeout due too: that one goes.
      if (probe_at_ && now >= *probe_at_ && !(retransmit_from_ && now >= *retransmit_from_ + retransmit_after()))
        send_probe(now, out);
      if (retransmit_from_ && now >= *retransmit_from_ + retransmit_after()) {
        if (snd_una_ == snd_nxt_) {
          retransmit_from_.reset();
          return;
        }
        // RFC 6298 5.4-5.6 and RFC 5681's loss window: everything not
        // SACKed counts as lost, sent again from snd_una as the window
        // reopens.
        ssthresh_ = reduced_window();
        cwnd_ = setup_.send_mss;
        enter_recovery(snd_nxt_);
        after_timeout_ = true;
        probe_end_.reset();
        duplicate_acks_ = 0;
        rto_ = std::min<duration>(rto_ * 2, kMaxRetransmitTimeout);
        timed_end_.reset();
        retransmit_hole(now, out, true);
        retransmit_from_ = now;
      }
      return;
    case TcpFlowState::Lingering:
      if (now >= linger_until_) release();
      return;
    case TcpFlowState::Released: return;
  }
}

void TcpFlow::end() { release(); }

void TcpFlow::end_by_reset() {
  pipe_->reset_flow();
  release();
}

std::optional<TcpFlow::time_point> TcpFlow::deadline() const {
  switch (state_) {
    case TcpFlowState::SynReceived: return handshake_deadline_;
    case TcpFlowState::Established:
    case TcpFlowState::Closing: {
      std::optional<time_point> due = delayed_ack_;
      const auto sooner = [&due](time_point t) { due = due ? std::min(*due, t) : t; };
      if (probe_at_) sooner(*probe_at_);
      if (retransmit_from_) sooner(*retransmit_from_ + retransmit_after());
      return due;
    }
    case TcpFlowState::Lingering: return linger_until_;
    case TcpFlowState::Released: return std::nullopt;
  }
  return std::nullopt;
}

// ---- receiving ----

void TcpFlow::on_payload(const TcpHeader& segment, time_point now, std::vector<platform::TunPacket>& out) {
  std::uint32_t start = segment.sequence;
  base::ByteSpan bytes = segment.payload;
  // Nothing follows the application's FIN, and nothing is taken beyond the
  // edge offered; what is outside is acknowledged (RFC 9293 3.10.7.4).
  if (fin_received_ || seq_ge(start, rcv_adv_) || seq_le(start + static_cast<std::uint32_t>(bytes.size()), rcv_nxt_)) {
    ack_now(out);
    return;
  }
  if (seq_lt(start, rcv_nxt_)) {
    bytes = bytes.subspan(rcv_nxt_ - start);
    start = rcv_nxt_;
  }
  bytes = bytes.first(std::min<std::size_t>(bytes.size(), rcv_adv_ - start));
  if (start != rcv_nxt_) {
    // Beyond a gap: kept, and the application hears at once what is
    // missing (RFC 5681 4.2, RFC 2018).
    hold(start, bytes);
    ack_now(out);
    return;
  }
  pipe_->deliver(bytes);
  rcv_nxt_ += static_cast<std::uint32_t>(bytes.size());
  if (!held_.empty() || held_fin_) {
    // The gap (or part of it) filled: acknowledged at once.
    deliver_held();
    ack_now(out);
    return;
  }
  ack_later(bytes.size(), now, out);
}

void TcpFlow::hold(std::uint32_t start, base::ByteSpan bytes) {
  std::uint32_t end = start + static_cast<std::uint32_t>(bytes.size());
  // Merge with every held piece it touches or overlaps; the new bytes
  // equal the old where they overlap, so the old ones are kept there.
  auto first = std::lower_bound(held_.begin(), held_.end(), start, [](const Held& h, std::uint32_t s) {
    return seq_lt(h.start + static_cast<std::uint32_t>(h.bytes.size()), s);
  });
  auto last = first;
  while (last != held_.end() && seq_le(last->start, end)) ++last;
  if (first == last && held_.size() >= kMaxHeldSegments) return;
  if (last - first == 1 && seq_le(first->start, start)) {
    // The common case after a loss: the next bytes of one held piece,
    // appended in place rather than copying the piece afresh.
    const std::uint32_t piece_end = first->start + static_cast<std::uint32_t>(first->bytes.size());
    if (seq_gt(end, piece_end)) {
      const base::ByteSpan tail = bytes.subspan(piece_end - start);
      first->bytes.insert(first->bytes.end(), tail.begin(), tail.end());
      held_bytes_ += tail.size();
    }
    note_recent(first->start, first->start + static_cast<std::uint32_t>(first->bytes.size()));
    return;
  }
  const std::uint32_t merged_start = first == last ? start : seq_min(start, first->start);
  const std::uint32_t merged_end =
      first == last ? end : seq_max(end, (last - 1)->start + static_cast<std::uint32_t>((last - 1)->bytes.size()));
  base::Bytes merged(merged_end - merged_start);
  std::copy(bytes.begin(), bytes.end(), merged.begin() + (start - merged_start));
  for (auto it = first; it != last; ++it) {
    std::copy(it->bytes.begin(), it->bytes.end(), merged.begin() + (it->start - merged_start));
    held_bytes_ -= it->bytes.size();
  }
  held_bytes_ += merged.size();
  const auto at = held_.erase(first, last);
  held_.insert(at, Held{merged_start, std::move(merged)});
  note_recent(merged_start, merged_end);
}

// The newest block first in the next SACK option (RFC 2018 section 4).
void TcpFlow::note_recent(std::uint32_t merged_start, std::uint32_t merged_end) {
  std::size_t keep = 0;
  std::array<std::uint32_t, kMaxSackBlocks> recent{};
  recent[keep++] = merged_start;
  for (std::size_t i = 0; i < recent_count_ && keep < kMaxSackBlocks; ++i) {
    const std::uint32_t s = recent_[i];
    if (seq_ge(s, merged_start) && seq_le(s, merged_end)) continue;
    recent[keep++] = s;
  }
  recent_ = recent;
  recent_count_ = keep;
}

void TcpFlow::deliver_held() {
  while (!held_.empty() && seq_le(held_.front().start, rcv_nxt_)) {
    Held& h = held_.front();
    const std::uint32_t end = h.start + static_cast<std::uint32_t>(h.bytes.size());
    if (seq_gt(end, rcv_nxt_)) {
      pipe_->deliver(base::ByteSpan(h.bytes).subspan(rcv_nxt_ - h.start));
      rcv_nxt_ = end;
    }
    held_bytes_ -= h.bytes.size();
    held_.erase(held_.begin());
  }
  if (held_fin_ && *held_fin_ == rcv_nxt_) accept_fin();
}

void TcpFlow::accept_fin() {
  rcv_nxt_ += 1;
  rcv_adv_ = seq_max(rcv_adv_, rcv_nxt_);
  fin_received_ = true;
  held_fin_.reset();
  held_.clear();
  held_bytes_ = 0;
  recent_count_ = 0;
  pipe_->end_input();
}

void TcpFlow::ack_now(std::vector<platform::TunPacket>& out) {
  out.push_back(build(tcp_flag::kAck, snd_nxt_, {}, true));
}

// RFC 9293 3.8.6.3 and RFC 5681 4.2: at least every second full segment's
// worth of bytes, never later than kDelayedAckTime. A segment that ends
// short of a full one is acknowledged at once: its sender may be holding its
// next small write for this ACK (Nagle's rule). A segment the device
// coalesced (several full ones and maybe a short one) ends short when its
// length is no multiple of the MSS.
void TcpFlow::ack_later(std::size_t bytes, time_point now, std::vector<platform::TunPacket>& out) {
  unacked_bytes_ += bytes;
  if (bytes % setup_.mss != 0 || unacked_bytes_ >= 2 * std::size_t{setup_.mss}) {
    ack_now(out);
    return;
  }
  if (!delayed_ack_) delayed_ack_ = now + kDelayedAckTime;
}

// Sent when the client's reads opened a window that was small, so the
// application need not wait for a probe to learn it may send again.
void TcpFlow::maybe_window_update(std::vector<platform::TunPacket>& out) {
  if (fin_received_) return;
  const std::size_t largest = std::min<std::size_t>(pipe_->to_client_limit(), std::size_t{0xFFFF} << setup_.shift);
  const std::uint32_t offered = rcv_adv_ - rcv_nxt_;
  if (offered >= largest / 2) return;
  const std::size_t room = std::min(pipe_->room(), largest);
  const std::size_t threshold = std::min<std::size_t>(largest / 2, setup_.mss);
  if (room >= offered + threshold) ack_now(out);
}

// The window from rcv_nxt: the pipe's room, all of it while that is the
// largest window the field can say; below that its edge moves on only by
// at least min(largest / 2, MSS) (receiver-side silly window avoidance, RFC
// 9293 3.8.6.2.2), and it is never pulled back (RFC 7323 2.4).
std::uint16_t TcpFlow::window_field() {
  const std::size_t limit = pipe_->to_client_limit();
  const std::size_t largest = std::min<std::size_t>(limit, std::size_t{0xFFFF} << setup_.shift);
  const std::size_t room = std::min(pipe_->room(), largest);
  const std::uint32_t unit = 1u << setup_.shift;
  const std::uint32_t candidate = rcv_nxt_ + static_cast<std::uint32_t>(room / unit * unit);
  const std::size_t threshold = std::min<std::size_t>(largest / 2, setup_.mss);
  std::uint32_t edge = rcv_adv_;
  if (seq_gt(candidate, rcv_adv_) && (candidate - rcv_adv_ >= threshold || room == largest)) edge = candidate;
  edge = seq_max(edge, rcv_nxt_);
  // Rounded up, so the edge offered before stays where it was.
  const std::uint32_t field = std::min<std::uint32_t>((edge - rcv_nxt_ + unit - 1) / unit, 0xFFFF);
  rcv_adv_ = seq_max(rcv_adv_, rcv_nxt_ + (field << setup_.shift));
  const std::uint32_t offered = rcv_adv_ - rcv_nxt_;
  const std::size_t wake =
      offered < largest / 2
          ? std::min<std::size_t>(largest, std::max<std::size_t>(2 * std::size_t{offered}, offered + threshold))
          : 0;
  if (wake != wake_requested_) {
    pipe_->wake_at_room(wake);
    wake_requested_ = wake;
  }
  return static_cast<std::uint16_t>(field);
}

std::size_t TcpFlow::sack_blocks(std::array<SackBlock, kMaxSackBlocks>& blocks) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < recent_count_; ++i) {
    for (const Held& h : held_) {
      const std::uint32_t end = h.start + static_cast<std::uint32_t>(h.bytes.size());
      if (seq_lt(recent_[i], h.start) || seq_gt(recent_[i], end)) continue;
      const SackBlock block{h.start, end};
      if (std::find(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n), block) ==
          blocks.begin() + static_cast<std::ptrdiff_t>(n))
        blocks[n++] = block;
      break;
    }
  }
  // Held blocks no recent arrival names, lowest first, in the room left.
  for (const Held& h : held_) {
    if (n == kMaxSackBlocks) break;
    const SackBlock block{h.start, h.start + static_cast<std::uint32_t>(h.bytes.size())};
    if (std::find(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n), block) ==
        blocks.begin() + static_cast<std::ptrdiff_t>(n))
      blocks[n++] = block;
  }
  return n;
}

// RFC 5961 section 7: a per-flow budget, so one flow's challenges say
// nothing about another's.
bool TcpFlow::challenge(time_point now, std::vector<platform::TunPacket>& out) {
  if (now - challenge_epoch_ >= std::chrono::seconds(1)) {
    challenge_epoch_ = now;
    challenges_ = 0;
  }
  if (challenges_ >= kChallengeAcksPerSecond) return false;
  ++challenges_;
  ack_now(out);
  return true;
}

// ---- sending ----

bool TcpFlow::on_ack(const TcpHeader& segment, time_point now, std::vector<platform::TunPacket>& out) {
  const std::uint32_t ack = segment.acknowledgement;
  // RFC 5961 5.2 / RFC 9293: an ACK for what was never sent, or for what
  // lies before anything still in question, is answered and the segment
  // dropped.
  if (seq_gt(ack, snd_nxt_) || seq_lt(ack, snd_una_ - static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                                                          max_send_window_, 0xFFFF, std::uint64_t{1} << 30)))) {
    challenge(now, out);
    return false;
  }
  const std::uint64_t old_window = send_window_;
  // RFC 9293 3.10.7.4: only a segment no older than the last update moves
  // the window.
  if (seq_lt(snd_wl1_, segment.sequence) || (snd_wl1_ == segment.sequence && seq_le(snd_wl2_, ack))) {
    send_window_ = std::uint64_t{segment.window} << setup_.shift;
    max_send_window_ = std::max(max_send_window_, send_window_);
    snd_wl1_ = segment.sequence;
    snd_wl2_ = ack;
  }
  if (setup_.sack_permitted) take_sack(segment);
  if (seq_gt(ack, snd_una_)) {
    on_new_ack(ack, now);
    return true;
  }
  // RFC 5681 section 2: a duplicate carries no data, no SYN or FIN, leaves
  // the window and snd_una where they were, and finds data outstanding.
  const bool duplicate = ack == snd_una_ && snd_nxt_ != snd_una_ && segment.payload.empty() &&
                         (segment.flags & (tcp_flag::kSyn | tcp_flag::kFin)) == 0 && send_window_ == old_window;
  if (duplicate && duplicate_acks_ < 255) ++duplicate_acks_;
  if (in_recovery_) {
    // Without SACK each duplicate means a segment left the network.
    if (duplicate && scoreboard_.empty()) cwnd_ += setup_.send_mss;
    return true;
  }
  if (ack != snd_una_ || snd_nxt_ == snd_una_) return true;
  // Three duplicates, or SACK blocks covering more than two segments; for a
  // flight too small to raise three, one fewer than it holds (RFC 5827).
  const std::uint64_t mss = setup_.send_mss;
  const std::uint64_t flight = snd_nxt_ - snd_una_;
  const bool unsent = !fin_sent_ && flight < send_buffer_.size();
  const std::uint64_t segments = (flight + mss - 1) / mss;
  const std::uint64_t threshold = !unsent && segments < 4 ? std::max<std::uint64_t>(1, segments - 1) : 3;
  const bool sacked = !scoreboard_.empty() && sacked_from(snd_una_) > (threshold - 1) * mss;
  // The answer to a tail-loss probe that arrived above a hole: what lies
  // unacknowledged below it has waited two round trips, so it is lost (as
  // RFC 8985's time-based rule would find).
  const bool probe_answered = probe_end_ && (scoreboard_.empty() ? duplicate : scoreboard_.back().end == *probe_end_);
  if (duplicate_acks_ >= threshold || sacked || probe_answered) {
    ssthresh_ = reduced_window();
    cwnd_ = ssthresh_;
    // Without SACK, what is lost is the first segment (RFC 6582).
    const std::uint32_t lost = scoreboard_.empty() ? snd_una_ + setup_.send_mss : scoreboard_.back().end;
    enter_recovery(seq_min(lost, snd_nxt_));
    timed_end_.reset();
    retransmit_hole(now, out, true);
  }
  return true;
}

// After a loss: 0.7 of what was in the network (RFC 9438's factor rather
// than Reno's half: on a local adapter a loss says little about a queue),
// never below two segments.
std::uint64_t TcpFlow::reduced_window() const {
  return std::max<std::uint64_t>(pipe_estimate() * 7 / 10, 2 * std::uint64_t{setup_.send_mss});
}

void TcpFlow::take_sack(const TcpHeader& segment) {
  std::array<SackBlock, kMaxSackBlocks> blocks{};
  const std::size_t n = tcp_option_sack(segment.options, blocks);
  for (std::size_t i = 0; i < n; ++i) {
    SackBlock b = blocks[i];
    // Only what was sent and is not yet acknowledged is of interest.
    if (!seq_lt(b.start, b.end) || seq_le(b.end, snd_una_) || seq_gt(b.end, snd_nxt_)) continue;
    b.start = seq_max(b.start, snd_una_);
    auto it = std::lower_bound(scoreboard_.begin(), scoreboard_.end(), b.start,
                               [](const SackBlock& s, std::uint32_t start) { return seq_lt(s.end, start); });
    auto last = it;
    while (last != scoreboard_.end() && seq_le(last->start, b.end)) {
      b.start = seq_min(b.start, last->start);
      b.end = seq_max(b.end, last->end);
      ++last;
    }
    it = scoreboard_.erase(it, last);
    scoreboard_.insert(it, b);
  }
  if (in_recovery_ && !scoreboard_.empty()) lost_end_ = seq_max(lost_end_, scoreboard_.back().end);
}

void TcpFlow::on_new_ack(std::uint32_t ack, time_point now) {
  std::uint32_t acked = ack - snd_una_;
  const bool fin_acked = fin_sent_ && seq_gt(ack, fin_sequence_);
  send_buffer_.consume(acked - (fin_acked ? 1 : 0));
  snd_una_ = ack;
  duplicate_acks_ = 0;
  while (!scoreboard_.empty() && seq_le(scoreboard_.front().end, ack)) scoreboard_.erase(scoreboard_.begin());
  if (!scoreboard_.empty() && seq_lt(scoreboard_.front().start, ack)) scoreboard_.front().start = ack;
  if (timed_end_ && seq_ge(ack, *timed_end_)) {
    rtt_sample(now - timed_sent_);
    timed_end_.reset();
  }
  if (in_recovery_) {
    if (seq_ge(ack, recovery_point_)) {
      in_recovery_ = false;
      if (!after_timeout_) cwnd_ = std::max<std::uint64_t>(std::min(cwnd_, ssthresh_), setup_.send_mss);
    }
    high_rxt_ = seq_max(high_rxt_, ack);
    lost_end_ = seq_max(lost_end_, ack);
    // A partial ACK without SACK: the segment it stops at is lost too
    // (RFC 6582).
    if (in_recovery_ && scoreboard_.empty() && !after_timeout_)
      lost_end_ = seq_min(seq_max(lost_end_, ack + setup_.send_mss), snd_nxt_);
  }
  if (in_recovery_ && !after_timeout_) {
    // Fast recovery holds the window it entered with.
  } else if (cwnd_ < ssthresh_) {
    // Slow start, counting bytes (RFC 3465, L = 2).
    cwnd_ += std::min<std::uint64_t>(acked, 2 * std::uint64_t{setup_.send_mss});
  } else {
    // Congestion avoidance, counting bytes: one MSS per window acknowledged.
    cwnd_ += std::max<std::uint64_t>(1, std::uint64_t{setup_.send_mss} * acked / cwnd_);
  }
  cwnd_ = std::min<std::uint64_t>(cwnd_, kMaxBytesInFlight);
  // RFC 6298 5.3: restarted by new data acknowledged.
  arm_retransmit(now);
  if (probe_end_ && seq_ge(ack, *probe_end_)) probe_end_.reset();
  arm_probe(now);
}

void TcpFlow::enter_recovery(std::uint32_t lost_end) {
  in_recovery_ = true;
  probe_at_.reset();
  after_timeout_ = false;
  recovery_point_ = snd_nxt_;
  high_rxt_ = snd_una_;
  lost_end_ = lost_end;
}

void TcpFlow::transmit(time_point now, std::vector<platform::TunPacket>& out) {
  // The client writes on its own strand: only the state read with the
  // chunks may decide the FIN, or the last write could land behind it.
  // (After the FIN the pipe refuses writes, so nothing new is taken then.)
  const TcpFlowPipe::Closing closing = pipe_->take_chunks(taken_);
  if (closing == TcpFlowPipe::Closing::Abort) {
    taken_.clear();
    send_reset(out);
    release();
    return;
  }
  for (base::Bytes& chunk : taken_) send_buffer_.push(std::move(chunk));
  taken_.clear();
  if (state_ != TcpFlowState::Established && state_ != TcpFlowState::Closing) return;
  const std::uint64_t mss = setup_.send_mss;
  if (in_recovery_) {
    while (pipe_estimate() + mss <= cwnd_ && retransmit_hole(now, out, false)) {
    }
  }
  if (fin_sent_) return;
  // The application's window bounds the sequence space in flight; one
  // segment always goes, even against a zero window (a probe, resent by the
  // timer); the congestion window bounds what is in the network.
  const std::uint64_t window_limit = std::min<std::uint64_t>(std::max(send_window_, mss), kMaxBytesInFlight);
  std::size_t segmented = 0;
  for (;;) {
    const std::size_t offset = snd_nxt_ - snd_una_;
    if (offset >= send_buffer_.size()) break;
    const std::uint64_t flight = snd_nxt_ - snd_una_;
    if (flight + mss > window_limit) break;
    // RFC 3042: the first two duplicates each let one new segment out.
    const std::uint64_t limited = in_recovery_ ? 0 : std::min<std::uint64_t>(duplicate_acks_, 2) * mss;
    if (flight != 0 && pipe_estimate() + mss > cwnd_ + limited) break;
    std::size_t most = max_payload_;
    // A segment the device splits stays within the window and the
    // congestion window as a whole.
    if (most > mss) {
      const std::uint64_t pipe = pipe_estimate();
      const std::uint64_t congestion_room = cwnd_ + limited > pipe ? cwnd_ + limited - pipe : 0;
      const std::uint64_t room = std::min<std::uint64_t>(window_limit - flight, congestion_room);
      most = std::clamp<std::size_t>(room / mss * mss, mss, most);
    }
    const std::uint32_t before = snd_nxt_;
    send_segment(snd_nxt_, most, now, out);
    segmented += snd_nxt_ - before;
  }
  if (segmented != 0) pipe_->segmented(segmented);
  const std::uint32_t sent_before = snd_nxt_ - static_cast<std::uint32_t>(segmented);
  if (snd_nxt_ - snd_una_ == send_buffer_.size() && closing == TcpFlowPipe::Closing::Shutdown) send_fin(now, out);
  if (snd_nxt_ != sent_before) arm_probe(now);
}

// The first unsacked bytes from max(high_rxt, snd_una) below lost_end, up
// to an MSS or the next SACKed block. `forced` (fast retransmit, timeout)
// sends the first segment even when nothing counts as lost yet.
bool TcpFlow::retransmit_hole(time_point now, std::vector<platform::TunPacket>& out, bool forced) {
  std::uint32_t at = seq_max(high_rxt_, snd_una_);
  if (forced) at = snd_una_;
  for (const SackBlock& b : scoreboard_) {
    if (seq_lt(at, b.start)) break;
    if (seq_lt(at, b.end)) at = b.end;
  }
  if (!seq_lt(at, snd_nxt_)) return false;
  if (!forced && !seq_lt(at, lost_end_)) return false;
  std::uint32_t end = snd_nxt_;
  for (const SackBlock& b : scoreboard_) {
    if (seq_gt(b.start, at)) {
      end = b.start;
      break;
    }
  }
  if (fin_sent_ && at == fin_sequence_) {
    out.push_back(build(tcp_flag::kFin | tcp_flag::kAck, fin_sequence_, {}));
    high_rxt_ = seq_max(high_rxt_, fin_sequence_ + 1);
  } else {
    const std::uint32_t data_end = fin_sent_ ? seq_min(end, fin_sequence_) : end;
    const base::ByteSpan piece = send_buffer_.piece_at(at - snd_una_);
    const std::size_t length = std::min<std::size_t>({piece.size(), setup_.send_mss, data_end - at});
    const bool last = length == piece.size();
    const auto flags = static_cast<std::uint8_t>(tcp_flag::kAck | (last ? tcp_flag::kPsh : 0));
    out.push_back(build(flags, at, piece.first(length)));
    high_rxt_ = seq_max(high_rxt_, at + static_cast<std::uint32_t>(length));
  }
  // Karn: what is timed must not be a resent segment.
  if (timed_end_ && seq_ge(*timed_end_, at)) timed_end_.reset();
  if (!retransmit_from_) retransmit_from_ = now;
  return true;
}

namespace {
std::uint8_t flags_for(bool chunk_end) {
  return static_cast<std::uint8_t>(tcp_flag::kAck | (chunk_end ? tcp_flag::kPsh : 0));
}
}  // namespace

void TcpFlow::send_segment(std::uint32_t sequence, std::size_t most, time_point now,
                           std::vector<platform::TunPacket>& out) {
  const std::size_t offset = sequence - snd_una_;
  const base::ByteSpan piece = send_buffer_.piece_at(offset);
  std::size_t length = std::min(piece.size(), most);
  bool last = length == piece.size();
  if (most <= setup_.send_mss) {
    // Chunks are never merged into one wire segment; each chunk's last
    // segment carries PSH.
    out.push_back(build(flags_for(last), sequence, piece.first(length)));
  } else {
    // A segment the device cuts at send_mss gathers chunks up to `most`.
    gathered_.clear();
    gathered_.push_back(piece.first(length));
    while (last && length < most) {
      const base::ByteSpan next = send_buffer_.piece_at(offset + length);
      if (next.empty()) break;
      const std::size_t take = std::min(next.size(), most - length);
      gathered_.push_back(next.first(take));
      length += take;
      last = take == next.size();
    }
    const auto segment_size = static_cast<std::uint16_t>(length > setup_.send_mss ? setup_.send_mss : 0);
    out.push_back(build(flags_for(last), sequence, gathered_, segment_size));
    gathered_.clear();
  }
  snd_nxt_ = sequence + static_cast<std::uint32_t>(length);
  last_segment_start_ = sequence;
  if (!timed_end_) {
    timed_end_ = snd_nxt_;
    timed_sent_ = now;
  }
  if (!retransmit_from_) retransmit_from_ = now;
}

// Bytes taken to be in the network (RFC 6675's pipe, simplified): all not
// SACKed outside recovery; in recovery, what lies above the lost part plus
// what was sent again.
std::uint64_t TcpFlow::pipe_estimate() const {
  if (!in_recovery_) return std::uint64_t{snd_nxt_ - snd_una_} - sacked_from(snd_una_);
  const std::uint32_t lost_end = seq_max(seq_min(lost_end_, snd_nxt_), snd_una_);
  const std::uint32_t rxt = seq_max(seq_min(high_rxt_, lost_end), snd_una_);
  const std::uint64_t above = std::uint64_t{snd_nxt_ - lost_end} - sacked_from(lost_end);
  const std::uint64_t resent = std::uint64_t{rxt - snd_una_} - (sacked_from(snd_una_) - sacked_from(rxt));
  return above + resent;
}

// RFC 8985 section 7: a tail loss shows no duplicate ACKs, so two round
// trips after the last transmission or ACK with nothing heard, one segment
// goes out to draw an ACK (with SACK blocks naming what arrived), and the
// loss is repaired by fast recovery instead of the timeout. A lone segment
// in flight allows for the application's delayed ACK, as the timer does.
// One probe at a time; none before a round trip was measured, nor in
// recovery.
void TcpFlow::arm_probe(time_point now) {
  probe_at_.reset();
  if (in_recovery_ || probe_end_ || !srtt_ || snd_una_ == snd_nxt_) return;
  duration timeout = std::max<duration>(*srtt_ * 2, kMinProbeTimeout);
  if (snd_nxt_ - snd_una_ <= setup_.send_mss) timeout += kPeerDelayedAck;
  // Never after the retransmission timer: that one is due first then.
  if (retransmit_from_ && now + timeout >= *retransmit_from_ + retransmit_after()) return;
  probe_at_ = now + timeout;
}

// New data if the application's window takes it, else the last segment
// sent again; the retransmission timer starts afresh from it.
void TcpFlow::send_probe(time_point now, std::vector<platform::TunPacket>& out) {
  probe_at_.reset();
  if (in_recovery_ || snd_una_ == snd_nxt_) return;
  const std::uint64_t flight = snd_nxt_ - snd_una_;
  const std::uint64_t mss = setup_.send_mss;
  if (!fin_sent_ && flight < send_buffer_.size() && flight + mss <= std::max(send_window_, mss)) {
    const std::uint32_t before = snd_nxt_;
    send_segment(snd_nxt_, mss, now, out);
    pipe_->segmented(snd_nxt_ - before);
  } else {
    const std::uint32_t data_end = fin_sent_ ? fin_sequence_ : snd_nxt_;
    const std::uint32_t mss_back = data_end - std::min<std::uint32_t>(data_end - snd_una_, setup_.send_mss);
    std::uint32_t at = seq_max(seq_min(last_segment_start_, data_end), mss_back);
    // From where the last chunk starts, if that is later: chunks are never
    // merged into one segment.
    for (base::ByteSpan piece;
         seq_lt(at, data_end) && (piece = send_buffer_.piece_at(at - snd_una_)).size() < data_end - at;)
      at += static_cast<std::uint32_t>(piece.size());
    const base::ByteSpan piece = send_buffer_.piece_at(at - snd_una_).first(data_end - at);
    const auto flags = static_cast<std::uint8_t>(tcp_flag::kAck | (piece.empty() ? 0 : tcp_flag::kPsh) |
                                                 (fin_sent_ ? tcp_flag::kFin : 0));
    out.push_back(build(flags, at, piece));
    // Karn: what is timed must not be a resent segment.
    if (timed_end_ && seq_gt(*timed_end_, at)) timed_end_.reset();
  }
  probe_end_ = snd_nxt_;
  retransmit_from_ = now;
}

std::uint32_t TcpFlow::sacked_from(std::uint32_t from) const {
  std::uint32_t n = 0;
  for (const SackBlock& b : scoreboard_) {
    if (seq_le(b.end, from)) continue;
    n += b.end - seq_max(b.start, from);
  }
  return n;
}

// RFC 6298 section 2, with a floor for a local adapter.
void TcpFlow::rtt_sample(duration sample) {
  if (sample < duration::zero()) sample = duration::zero();
  if (!srtt_) {
    srtt_ = sample;
    rttvar_ = sample / 2;
  } else {
    const duration delta = *srtt_ > sample ? *srtt_ - sample : sample - *srtt_;
    rttvar_ = (rttvar_ * 3 + delta) / 4;
    srtt_ = (*srtt_ * 7 + sample) / 8;
  }
  rto_ = std::clamp<duration>(*srtt_ + std::max<duration>(rttvar_ * 4, std::chrono::milliseconds(1)),
                              kMinRetransmitTimeout, kMaxRetransmitTimeout);
}

// A single segment outstanding may wait out the application's delayed ACK
// (up to 200 ms on common stacks) before it is answered: the timer allows
// for it (as RFC 8985 does for its probe), or every lone reply would be sent
// twice and reset the congestion window.
TcpFlow::duration TcpFlow::retransmit_after() const {
  return snd_nxt_ - snd_una_ <= setup_.send_mss ? rto_ + kPeerDelayedAck : rto_;
}

void TcpFlow::arm_retransmit(time_point now) {
  if (snd_una_ == snd_nxt_) {
    retransmit_from_.reset();
  } else {
    retransmit_from_ = now;
  }
}

void TcpFlow::send_fin(time_point now, std::vector<platform::TunPacket>& out) {
  fin_sequence_ = snd_nxt_;
  out.push_back(build(tcp_flag::kFin | tcp_flag::kAck, snd_nxt_, {}));
  snd_nxt_ += 1;
  fin_sent_ = true;
  if (!retransmit_from_) retransmit_from_ = now;
}

// The client gave up on the connection (its tunnel broke): the application
// must not take what it got for a complete answer.
void TcpFlow::send_reset(std::vector<platform::TunPacket>& out) {
  out.push_back(build(tcp_flag::kRst | tcp_flag::kAck, snd_nxt_, {}));
}

// Every segment carries the current acknowledgement and window; pure ACKs
// also the SACK blocks (on data they would cost payload room).
platform::TunPacket TcpFlow::build(std::uint8_t flags, std::uint32_t sequence, base::ByteSpan payload, bool with_sack) {
  const base::ByteSpan parts[] = {payload};
  return build(flags, sequence, parts, 0, with_sack);
}

platform::TunPacket TcpFlow::build(std::uint8_t flags, std::uint32_t sequence, std::span<const base::ByteSpan> parts,
                                   std::uint16_t segment_size, bool with_sack) {
  std::array<SackBlock, kMaxSackBlocks> blocks{};
  const std::size_t n = with_sack && setup_.sack_permitted ? sack_blocks(blocks) : 0;
  const TcpSegment segment{.from = setup_.tuple.remote,
                           .to = setup_.tuple.application,
                           .sequence = sequence,
                           .acknowledgement = rcv_nxt_,
                           .flags = flags,
                           .window = window_field(),
                           .sack = std::span<const SackBlock>(blocks.data(), n)};
  unacked_bytes_ = 0;
  delayed_ack_.reset();
  return platform::make_tun_packet(build_tcp_segment(segment, parts), segment_size);
}

// Moves the state on once a direction has finished: the application's FIN
// accepted, and the client's FIN sent and, with everything before it,
// acknowledged.
void TcpFlow::settle(time_point now) {
  if (state_ != TcpFlowState::Established && state_ != TcpFlowState::Closing) return;
  if (fin_received_ && fin_sent_ && snd_una_ == snd_nxt_) {
    state_ = TcpFlowState::Lingering;
    linger_until_ = now + kLingerTime;
    send_buffer_.clear();
    scoreboard_.clear();
    retransmit_from_.reset();
    probe_at_.reset();
    delayed_ack_.reset();
  } else if (fin_received_ || fin_sent_) {
    state_ = TcpFlowState::Closing;
  }
}

void TcpFlow::release() {
  if (state_ == TcpFlowState::Released) return;
  state_ = TcpFlowState::Released;
  pipe_->end_flow();
  send_buffer_.clear();
  scoreboard_.clear();
  held_.clear();
  held_bytes_ = 0;
  retransmit_from_.reset();
  probe_at_.reset();
  delayed_ack_.reset();
}

}  // namespace vorn::tun
