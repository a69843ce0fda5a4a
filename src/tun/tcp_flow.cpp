#include "tun/tcp_flow.hpp"

#include <algorithm>

#include "tun/vector_queue.hpp"

namespace vorn::tun {
namespace {

// Sequence-space comparisons (RFC 1982 serial arithmetic on 32 bits).
bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }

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

TcpFlow::TcpFlow(const TcpFlowSetup& setup, std::shared_ptr<TcpFlowPipe> pipe) : setup_(setup), pipe_(std::move(pipe)) {
  rcv_nxt_ = setup_.peer_isn + 1;
  snd_nxt_ = setup_.isn;
  snd_una_ = setup_.isn;
}

TcpFlow::~TcpFlow() { pipe_->end_flow(); }

void TcpFlow::start(time_point now, std::vector<Packet>& out) {
  TcpSegment syn_ack{setup_.tuple.remote,
                     setup_.tuple.application,
                     setup_.isn,
                     rcv_nxt_,
                     tcp_flag::kSyn | tcp_flag::kAck,
                     {},
                     setup_.mss,
                     std::nullopt};
  if (setup_.shift != 0) syn_ack.window_scale = setup_.shift;
  out.push_back(make_packet(build_tcp_segment(syn_ack)));
  snd_nxt_ = setup_.isn + 1;
  snd_una_ = snd_nxt_;
  handshake_deadline_ = now + kHandshakeTimeout;
}

void TcpFlow::on_segment(const TcpHeader& segment, time_point now, std::vector<Packet>& out) {
  switch (state_) {
    case TcpFlowState::SynReceived:
      if ((segment.flags & tcp_flag::kAck) == 0 || (segment.flags & tcp_flag::kSyn) != 0) {
        handshake_deadline_ = now + kHandshakeTimeout;
        return;
      }
      state_ = TcpFlowState::Established;
      send_window_ = std::uint64_t{segment.window} << setup_.shift;
      // The handshake's ACK may carry data already: it is read as any other.
      break;
    case TcpFlowState::Established:
    case TcpFlowState::Closing: break;
    case TcpFlowState::Lingering:
    case TcpFlowState::Released: return;
  }
  if (segment.flags & tcp_flag::kAck) on_ack(segment, now, out);
  if (!segment.payload.empty()) on_payload(segment, out);
  if (segment.flags & tcp_flag::kFin) on_fin(segment, out);
  pump(now, out);
  settle(now);
}

void TcpFlow::on_client(time_point now, std::vector<Packet>& out) {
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
  pump(now, out);
  settle(now);
}

void TcpFlow::on_timer(time_point now, std::vector<Packet>& out) {
  switch (state_) {
    case TcpFlowState::SynReceived:
      if (now >= handshake_deadline_) release();
      return;
    case TcpFlowState::Established:
    case TcpFlowState::Closing:
      if (Unacknowledged* first = oldest(); first && now - first->sent >= kRetransmitInterval) {
        first->sent = now;
        out.push_back(first->packet);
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
    case TcpFlowState::Closing:
      if (retransmit_head_ == retransmit_.size()) return std::nullopt;
      return retransmit_[retransmit_head_].sent + kRetransmitInterval;
    case TcpFlowState::Lingering: return linger_until_;
    case TcpFlowState::Released: return std::nullopt;
  }
  return std::nullopt;
}

void TcpFlow::on_ack(const TcpHeader& segment, time_point now, std::vector<Packet>& out) {
  send_window_ = std::uint64_t{segment.window} << setup_.shift;
  const std::uint32_t ack = segment.acknowledgement;
  if (seq_gt(ack, snd_nxt_)) return;
  if (seq_gt(ack, snd_una_)) {
    snd_una_ = ack;
    duplicate_acks_ = 0;
    while (retransmit_head_ < retransmit_.size() && seq_le(retransmit_[retransmit_head_].end_sequence, ack)) {
      in_flight_ -= std::min<std::uint64_t>(in_flight_, retransmit_[retransmit_head_].length);
      retransmit_[retransmit_head_] = Unacknowledged{};
      ++retransmit_head_;
    }
    compact_queue(retransmit_, retransmit_head_);
    return;
  }
  if (ack != snd_una_ || retransmit_head_ == retransmit_.size()) return;
  if (duplicate_acks_ == 2) {
    duplicate_acks_ = 0;
    Unacknowledged& first = retransmit_[retransmit_head_];
    first.sent = now;
    out.push_back(first.packet);
  } else if (duplicate_acks_ < 255) {
    ++duplicate_acks_;
  }
}

void TcpFlow::on_payload(const TcpHeader& segment, std::vector<Packet>& out) {
  const std::uint32_t start = segment.sequence;
  const auto length = static_cast<std::uint32_t>(segment.payload.size());
  const std::uint32_t end = start + length;
  // Nothing follows the application's FIN; what claims to is acknowledged
  // and dropped.
  if (fin_received_ || seq_gt(start, rcv_nxt_) || seq_le(end, rcv_nxt_)) {
    send_pure_ack(out);
    return;
  }
  const base::ByteSpan fresh = segment.payload.subspan(rcv_nxt_ - start);
  // Beyond what the client may have unread, the rest is left for the
  // application to send again.
  rcv_nxt_ += static_cast<std::uint32_t>(pipe_->deliver(fresh));
  send_pure_ack(out);
}

void TcpFlow::on_fin(const TcpHeader& segment, std::vector<Packet>& out) {
  if (!fin_received_ && segment.sequence + static_cast<std::uint32_t>(segment.payload.size()) == rcv_nxt_) {
    rcv_nxt_ += 1;
    fin_received_ = true;
    pipe_->end_input();
  }
  send_pure_ack(out);
}

void TcpFlow::pump(time_point now, std::vector<Packet>& out) {
  // The client writes on its own strand: only the state read with the
  // chunks may decide the FIN, or the last write could land behind it.
  // (After the FIN the pipe refuses writes, so nothing new is taken then.)
  const TcpFlowPipe::Closing closing = pipe_->take_chunks(pending_);
  if (closing == TcpFlowPipe::Closing::Abort) {
    send_reset(out);
    release();
    return;
  }
  if (fin_sent_) return;
  const std::uint64_t mss = setup_.mss;
  const std::uint64_t limit = std::min<std::uint64_t>(std::max(send_window_, mss), kMaxBytesInFlight);
  // A segment gathers queued chunks up to the MSS, or to a multiple of it
  // that the adapter cuts.
  const std::uint64_t most = std::max<std::uint64_t>(mss, setup_.segment_bytes / mss * mss);
  std::size_t segmented = 0;
  while (pending_head_ < pending_.size() && in_flight_ + mss <= limit) {
    const std::uint64_t room = std::min(most, limit - in_flight_);
    gathered_.clear();
    std::size_t length = 0;
    std::size_t head = pending_head_;
    std::size_t offset = pending_offset_;
    bool chunk_end = false;
    while (head < pending_.size() && length < room) {
      const base::Bytes& chunk = pending_[head];
      const std::size_t take = std::min<std::size_t>(room - length, chunk.size() - offset);
      gathered_.push_back(base::ByteSpan(chunk).subspan(offset, take));
      length += take;
      offset += take;
      chunk_end = offset == chunk.size();
      if (chunk_end) {
        ++head;
        offset = 0;
      }
    }
    const auto flags = static_cast<std::uint8_t>(tcp_flag::kAck | (chunk_end ? tcp_flag::kPsh : 0));
    const TcpSegment segment{setup_.tuple.remote, setup_.tuple.application, snd_nxt_, rcv_nxt_, flags, {}, std::nullopt,
                             std::nullopt};
    Packet packet = make_packet(build_tcp_segment(segment, gathered_), length > mss ? setup_.mss : 0);
    gathered_.clear();
    for (; pending_head_ < head; ++pending_head_) base::Bytes().swap(pending_[pending_head_]);
    pending_offset_ = offset;
    snd_nxt_ += static_cast<std::uint32_t>(length);
    in_flight_ += length;
    queue_for_retransmit(now, packet, static_cast<std::uint32_t>(length));
    out.push_back(std::move(packet));
    segmented += length;
  }
  compact_queue(pending_, pending_head_);
  if (segmented != 0) pipe_->segmented(segmented);
  if (pending_.empty() && closing == TcpFlowPipe::Closing::Shutdown) send_fin(now, out);
}

void TcpFlow::send_fin(time_point now, std::vector<Packet>& out) {
  Packet packet = build(tcp_flag::kFin | tcp_flag::kAck, snd_nxt_, {});
  snd_nxt_ += 1;
  in_flight_ += 1;
  queue_for_retransmit(now, packet, 1);
  out.push_back(std::move(packet));
  fin_sent_ = true;
}

// The client gave up on the connection (its tunnel broke): the application
// must not take what it got for a complete answer.
void TcpFlow::send_reset(std::vector<Packet>& out) {
  out.push_back(build(tcp_flag::kRst | tcp_flag::kAck, snd_nxt_, {}));
}

void TcpFlow::send_pure_ack(std::vector<Packet>& out) { out.push_back(build(tcp_flag::kAck, snd_nxt_, {})); }

Packet TcpFlow::build(std::uint8_t flags, std::uint32_t sequence, base::ByteSpan payload) const {
  const TcpSegment segment{
      setup_.tuple.remote, setup_.tuple.application, sequence, rcv_nxt_, flags, payload, std::nullopt, std::nullopt};
  return make_packet(build_tcp_segment(segment));
}

void TcpFlow::queue_for_retransmit(time_point now, Packet packet, std::uint32_t length) {
  retransmit_.push_back(Unacknowledged{now, std::move(packet), length, snd_nxt_});
}

TcpFlow::Unacknowledged* TcpFlow::oldest() {
  return retransmit_head_ == retransmit_.size() ? nullptr : &retransmit_[retransmit_head_];
}

// Moves the state on once a direction has finished: the application's FIN
// accepted, and the client's FIN sent and, with everything before it,
// acknowledged.
void TcpFlow::settle(time_point now) {
  if (state_ != TcpFlowState::Established && state_ != TcpFlowState::Closing) return;
  if (fin_received_ && fin_sent_ && oldest() == nullptr) {
    state_ = TcpFlowState::Lingering;
    linger_until_ = now + kLingerTime;
    pending_.clear();
    retransmit_.clear();
    retransmit_head_ = 0;
  } else if (fin_received_ || fin_sent_) {
    state_ = TcpFlowState::Closing;
  }
}

void TcpFlow::release() {
  if (state_ == TcpFlowState::Released) return;
  state_ = TcpFlowState::Released;
  pipe_->end_flow();
  pending_.clear();
  pending_head_ = pending_offset_ = 0;
  retransmit_.clear();
  retransmit_head_ = 0;
}

}  // namespace vorn::tun
