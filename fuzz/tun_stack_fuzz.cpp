// libFuzzer target for the TUN stack's TCP side: the input is a script of
// operations on one TcpStack with a manual clock (raw datagrams parsed as
// the ingress loop parses them, valid segments synthesized near the
// sequence numbers a flow expects, accept or refuse the offer a completed
// handshake makes, client reads, writes, shutdowns, aborts and releases,
// time passing). A model of each
// connection checks what must hold whatever the order of events:
// - every datagram sent parses, carries valid IPv4 and TCP checksums, goes
//   to the application of a flow that is live, and carries no more than
//   the flow's MSS;
// - the stack acknowledges only bytes the application sent, never moves its
//   acknowledgement back, and has acknowledged every byte its client reads;
// - the client reads the application's bytes at their stream offsets, and
//   the application receives the client's bytes at theirs, FIN exactly
//   after the last one and RST only after an abort;
// - queues stay within their limits, the table holds exactly the live
//   flows, every flow with a deadline has a timer, an ended flow's client
//   sees a broken pipe, and aborting every client empties the table.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "tun/four_tuple.hpp"
#include "tun/ip_packet.hpp"
#include "tun/tcp_stack.hpp"
#include "tun/udp_flows.hpp"

using namespace vorn;
using namespace vorn::tun;

namespace {

// The line of a failed check goes to stderr, so a crash names its invariant.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "tun_stack_fuzz: check at line %d failed\n", line);
  std::abort();
}

// Reads the script; past its end every value is zero.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool done() const { return n_ == 0; }
  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  base::ByteSpan bytes(std::size_t n) {
    n = std::min(n, n_);
    base::ByteSpan out(p_, n);
    p_ += n;
    n_ -= n;
    return out;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// The byte at stream offset `offset` of one direction: a shifted, lost or
// repeated range shows as a mismatch.
constexpr std::uint8_t kApplicationSalt = 0x11;
constexpr std::uint8_t kClientSalt = 0x22;
std::uint8_t pattern(std::uint32_t offset, std::uint8_t salt) {
  return static_cast<std::uint8_t>(((offset * 0x9E3779B1u) >> 24) ^ salt);
}

// The byte loops carry no coverage hooks: they steer nothing, and hooked
// they took most of the time.
#if defined(__clang__)
#define NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))
#else
#define NO_COVERAGE
#endif
NO_COVERAGE void fill_pattern(std::span<std::uint8_t> bytes, std::uint32_t offset, std::uint8_t salt) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern(offset + static_cast<std::uint32_t>(i), salt);
}
NO_COVERAGE bool has_pattern(base::ByteSpan bytes, std::uint32_t offset, std::uint8_t salt) {
  bool ok = true;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    ok &= bytes[i] == pattern(offset + static_cast<std::uint32_t>(i), salt);
  return ok;
}

std::int64_t seq_offset(std::uint32_t sequence, std::uint32_t origin) {
  return static_cast<std::int32_t>(sequence - origin);
}

constexpr std::uint16_t kMtus[] = {500, 1400, 1500, 9000};
constexpr std::uint16_t kMssOptions[] = {0, 1, 64, 100, 536, 1460, 8960, 65535};
constexpr std::uint8_t kShiftOptions[] = {0, 1, 2, 4, 7, 8, 9, 14};
// Two applications, two ports of one, two remotes of one.
const FourTuple kTuples[] = {
    {{0x0A070002, 40000}, {0xC6120005, 443}},
    {{0x0A070002, 40001}, {0xC6120005, 443}},
    {{0x0A070002, 40000}, {0xC6120005, 80}},
    {{0x0A070003, 40000}, {0xC6120005, 443}},
};
constexpr std::size_t kMaxConnections = 64;

struct Connection {
  std::shared_ptr<TcpFlowPipe> pipe;
  FourTuple tuple;
  std::uint64_t serial = 0;
  std::uint16_t mss = 0;       // offered in the SYN-ACK
  std::uint16_t send_mss = 0;  // the most the application takes
  std::uint8_t shift = 0;
  std::uint32_t edge = 0;      // the furthest right edge the stack offered
  std::uint32_t isn = 0;       // the stack's
  std::uint32_t peer_isn = 0;  // the application's
  bool ended = false;          // the flow has left the table
  bool accepted = false;       // its offer was taken: a client holds the pipe
  bool syn_ack_seen = false;
  bool fin_sent = false;
  // Application to client, as offsets from the application's ISN + 1.
  std::int64_t app_end = 0;  // the furthest the application sent, its FIN counted
  std::int64_t acked = 0;    // the furthest the stack acknowledged
  bool app_fin = false;      // the application sent a FIN
  bool tainted = false;      // raw bytes went in: contents unknown, counts still hold
  std::uint64_t read = 0;
  bool read_ended = false;
  // Client to application, as offsets from the stack's ISN + 1.
  std::uint64_t written = 0;
  std::size_t largest_write = 0;
  bool shut = false;  // shutdown or release: a FIN is due after the written bytes
  bool aborted = false;
  bool released = false;
};

bool pipe_broken(TcpFlowPipe& pipe) { return pipe.write({}) == TcpFlowPipe::WriteResult::Broken; }

struct UdpReply {
  bool open = true;
  bool is_open() const { return open; }
  void close() { open = false; }
};

class Harness {
 public:
  explicit Harness(std::uint16_t mtu) : stack_(mtu, clock_) {}

  void run(Script& script) {
    while (!script.done()) {
      switch (script.u8() % 8) {
        case 0: raw(script); break;
        case 1:
        case 2:
        case 3: synthesized(script); break;
        case 4:
        case 5: client(script); break;
        case 6: advance(script); break;
        case 7: advance_to_deadline(); break;
      }
      check_sent();
      check_table();
    }
    drain();
  }

 private:
  // The newest connection of a four-tuple.
  Connection* latest(const FourTuple& tuple) {
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
      if (it->tuple == tuple) return &*it;
    return nullptr;
  }
  const TcpFlow* live_flow(const Connection& c) const {
    const TcpFlow* flow = stack_.find(c.tuple);
    return flow && flow->serial() == c.serial ? flow : nullptr;
  }

  void raw(Script& script) {
    const base::ByteSpan bytes = script.bytes(script.u16() % 2048);
    // Checksums made to hold, most of the time, so the bytes reach the stack.
    raw_.assign(bytes.begin(), bytes.end());
    const bool fix = (script.u8() & 7) != 0;
    const std::size_t header = raw_.size() >= 20 ? std::size_t{raw_[0] & 0x0Fu} * 4 : 0;
    if (fix && header >= 20 && header <= raw_.size()) {
      raw_[10] = raw_[11] = 0;
      const std::uint16_t sum = internet_checksum(base::ByteSpan(raw_.data(), header));
      raw_[10] = static_cast<std::uint8_t>(sum >> 8);
      raw_[11] = static_cast<std::uint8_t>(sum);
    }
    const base::ByteSpan datagram = raw_;
    std::optional<Ipv4Packet> ip = parse_ipv4(datagram);
    if (!ip) return;
    if (fix && ip->protocol == kProtocolTcp && ip->payload.size() >= 20) {
      auto* t = const_cast<std::uint8_t*>(ip->payload.data());
      t[16] = t[17] = 0;
      const std::uint64_t pseudo = std::uint64_t{ip->source >> 16} + (ip->source & 0xFFFF) + (ip->destination >> 16) +
                                   (ip->destination & 0xFFFF) + kProtocolTcp + ip->payload.size();
      const std::uint16_t sum = checksum_fold(checksum_add(pseudo, ip->payload));
      t[16] = static_cast<std::uint8_t>(sum >> 8);
      t[17] = static_cast<std::uint8_t>(sum);
    }
    if (ip->protocol == kProtocolUdp) {
      const std::optional<UdpHeader> udp = parse_udp(ip->payload);
      if (!udp || classify_udp(ip->destination, udp->destination_port) != UdpVerdict::Serve) return;
      const FourTuple tuple{{ip->source, udp->source_port}, {ip->destination, udp->destination_port}};
      udp_.touch(tuple, clock_.now(), [] { return std::make_shared<UdpReply>(); });
      last_udp_ = clock_.now();
      return;
    }
    const std::optional<TcpHeader> tcp = parse_tcp(ip->payload);
    if (tcp) feed(*ip, *tcp, true, script);
  }

  // A well-formed segment for one of the four-tuples, its numbers relative
  // to what the flow expects.
  void synthesized(Script& script) {
    const FourTuple& tuple = kTuples[script.u8() % 4];
    const std::uint8_t flags = script.u8();
    const std::uint8_t seq_mode = script.u8();
    const std::uint16_t seq_delta = script.u16();
    const std::uint16_t ack_field = script.u16();
    const std::uint16_t window = script.u16();
    const std::size_t length = script.u16() % 12001;
    const std::uint8_t options = script.u8();

    const Connection* c = latest(tuple);
    const TcpFlow* flow = c ? live_flow(*c) : nullptr;
    const std::uint32_t peer_origin = c ? c->peer_isn + 1 : 0;
    std::uint32_t seq = 0;
    if (flags & tcp_flag::kSyn) {
      seq = (std::uint32_t{seq_mode} << 24) | (std::uint32_t{seq_delta} << 8) | seq_mode;
    } else {
      const std::uint32_t base = (seq_mode & 1) == 0 && flow ? flow->rcv_nxt() : peer_origin;
      seq = base + static_cast<std::uint32_t>(static_cast<std::int16_t>(seq_delta));
    }
    std::uint32_t ack_base = 0;
    if (flow) {
      switch (ack_field >> 14) {
        case 0: ack_base = flow->snd_nxt(); break;
        case 1: ack_base = flow->snd_una(); break;
        case 2: ack_base = flow->isn() + 1; break;
        case 3: break;
      }
    }
    // 14-bit two's complement delta.
    const std::int32_t ack_delta = static_cast<std::int32_t>(ack_field & 0x3FFF) - ((ack_field & 0x2000) ? 0x4000 : 0);
    const std::uint32_t ack = ack_base + static_cast<std::uint32_t>(ack_delta);

    const std::uint32_t stream_offset = seq - ((flags & tcp_flag::kSyn) ? seq + 1 : peer_origin);
    base::Bytes payload(length);
    fill_pattern(payload, stream_offset, kApplicationSalt);
    // SACK blocks around what the stack sent, from the same bytes.
    std::array<SackBlock, 2> blocks{};
    if (flow) {
      blocks[0] = {flow->snd_una() + (seq_delta & 0x3FFF), flow->snd_una() + (seq_delta & 0x3FFF) + (window & 0x1FFF)};
      blocks[1] = {flow->snd_nxt() - (ack_field & 0xFFF), flow->snd_nxt()};
    }
    TcpSegment segment{.from = tuple.application,
                       .to = tuple.remote,
                       .sequence = seq,
                       .acknowledgement = ack,
                       .flags = flags,
                       .payload = payload,
                       .window = window,
                       .sack_permitted = (options & 0x08) != 0,
                       .sack = std::span<const SackBlock>(blocks.data(), flow ? (options >> 1) % 3 : 0)};
    if (options & 0x01) segment.mss = kMssOptions[(options >> 1) & 7];
    if (options & 0x10) segment.window_scale = kShiftOptions[(options >> 5) & 7];
    const base::Bytes datagram = build_tcp_segment(segment);
    const std::optional<Ipv4Packet> ip = parse_ipv4(datagram);
    check(ip.has_value());
    const std::optional<TcpHeader> tcp = parse_tcp(ip->payload);
    check(tcp.has_value());
    feed(*ip, *tcp, false, script);
  }

  void feed(const Ipv4Packet& ip, const TcpHeader& tcp, bool raw, Script& script) {
    const FourTuple tuple{{ip.source, tcp.source_port}, {ip.destination, tcp.destination_port}};
    const bool syn = (tcp.flags & tcp_flag::kSyn) && !(tcp.flags & tcp_flag::kAck);
    if (Connection* c = latest(tuple); c && !c->ended && !syn) {
      const bool fin = (tcp.flags & tcp_flag::kFin) != 0;
      const std::int64_t start = seq_offset(tcp.sequence, c->peer_isn + 1);
      c->app_end = std::max(c->app_end, start + static_cast<std::int64_t>(tcp.payload.size()) + (fin ? 1 : 0));
      c->app_fin = c->app_fin || fin;
      if (raw && !tcp.payload.empty()) c->tainted = true;
    }
    std::optional<AcceptedConnection> offer = stack_.on_segment(ip, tcp, out_);
    const TcpFlow* flow = stack_.find(tuple);
    const Connection* known = latest(tuple);
    if (syn && flow && (!known || known->serial != flow->serial())) {
      // A SYN makes a half-open flow: no client until its handshake's ACK.
      // (On a synchronized flow it is only challenged: the flow stays.)
      check(!offer && flow->state() == TcpFlowState::SynReceived);
      Connection c;
      c.pipe = flow->shared_pipe();
      c.tuple = tuple;
      c.serial = flow->serial();
      c.mss = flow->mss();
      c.send_mss = flow->send_mss();
      c.shift = flow->shift();
      c.isn = flow->isn();
      c.peer_isn = tcp.sequence;
      check(c.pipe->serial() == c.serial && c.mss >= kMinimumMss && c.mss <= stack_.offered_mss());
      check(c.send_mss >= kMinimumMss && c.send_mss <= c.mss);
      c.edge = c.peer_isn + 1;
      connections_.push_back(std::move(c));
      return;
    }
    if (!offer) return;
    Connection* c = latest(tuple);
    if (!syn && flow && (!c || c->serial != flow->serial())) {
      // A flow from a SYN cookie: an ACK whose acknowledgement the stack's
      // key vouches for (the fuzzer learns the compared values), made
      // without a SYN seen. It starts at that ACK, without SACK.
      check(!flow->sack_permitted() && flow->isn() == tcp.acknowledgement - 1);
      Connection made;
      made.pipe = flow->shared_pipe();
      made.tuple = tuple;
      made.serial = flow->serial();
      made.mss = flow->mss();
      made.send_mss = flow->send_mss();
      made.shift = flow->shift();
      made.isn = flow->isn();
      made.peer_isn = tcp.sequence - 1;
      check(made.send_mss >= kMinimumMss && made.send_mss <= made.mss && made.mss <= stack_.offered_mss());
      made.syn_ack_seen = true;
      made.edge = tcp.sequence;
      const bool fin = (tcp.flags & tcp_flag::kFin) != 0;
      made.app_end = static_cast<std::int64_t>(tcp.payload.size()) + (fin ? 1 : 0);
      made.app_fin = fin;
      made.tainted = raw && !tcp.payload.empty();
      connections_.push_back(std::move(made));
      c = &connections_.back();
    }
    // Only the ACK of a flow's SYN-ACK makes an offer.
    check(!syn && flow && c && c->serial == flow->serial() && !c->accepted && offer->pipe == c->pipe);
    check(offer->application == tuple.application && offer->remote == tuple.remote);
    check(flow->state() != TcpFlowState::SynReceived && seq_offset(tcp.acknowledgement, c->isn) == 1);
    if ((script.u8() & 1) || connections_.size() >= kMaxConnections) {
      // The application is reset.
      c->aborted = true;
      stack_.discard_offer(out_);
      check(pipe_broken(*offer->pipe) && stack_.find(tuple) == nullptr);
      return;
    }
    stack_.start_offer(out_);
    c->accepted = true;
  }

  void client(Script& script) {
    const std::uint8_t pick = script.u8();
    const std::uint8_t action = script.u8();
    const std::uint16_t amount = script.u16();
    if (connections_.empty()) return;
    Connection& c = connections_[pick % connections_.size()];
    if (c.released || !c.accepted) return;  // no client, or it has gone
    const bool live = live_flow(c) != nullptr;
    switch (action % 5) {
      case 0: {
        const std::size_t n = (action & 0x10) ? std::size_t{amount} * 16 : amount;
        base::Bytes bytes(n);
        fill_pattern(bytes, static_cast<std::uint32_t>(c.written), kClientSalt);
        const base::ByteSpan parts[] = {bytes};
        switch (c.pipe->write(parts)) {
          case TcpFlowPipe::WriteResult::Written:
            check(live && !c.shut && !c.aborted);
            c.written += n;
            c.largest_write = std::max(c.largest_write, n);
            break;
          case TcpFlowPipe::WriteResult::Full: check(live && !c.shut && !c.aborted); break;
          case TcpFlowPipe::WriteResult::Broken: check(!live || c.shut || c.aborted); break;
        }
        break;
      }
      case 1:
        c.pipe->shutdown_send();
        c.shut = true;
        break;
      case 2:
        c.pipe->abort();
        c.aborted = true;
        break;
      case 3:
        c.pipe->release_client();
        c.released = true;
        c.shut = true;
        break;
      case 4: read(c, std::size_t{amount} + 1); break;
    }
    stack_.on_wakeups(out_);
  }

  void read(Connection& c, std::size_t size) {
    base::Bytes buffer(size);
    const std::span<std::uint8_t> spans[] = {buffer};
    std::size_t n = 0;
    switch (c.pipe->read(spans, n)) {
      case TcpFlowPipe::ReadResult::Data:
        check(!c.read_ended && n > 0 && n <= size);
        check(c.tainted ||
              has_pattern(base::ByteSpan(buffer.data(), n), static_cast<std::uint32_t>(c.read), kApplicationSalt));
        c.read += n;
        // Every byte the client holds was acknowledged to the application,
        // or is within a delayed ACK.
        if (static_cast<std::int64_t>(c.read) > c.acked) {
          const TcpFlow* flow = live_flow(c);
          check(!flow || (flow->ack_pending() &&
                          static_cast<std::int64_t>(c.read) <= seq_offset(flow->rcv_nxt(), c.peer_isn + 1)));
        }
        break;
      case TcpFlowPipe::ReadResult::End:
        // Only after the application's FIN or the flow's end.
        check(c.app_fin || live_flow(c) == nullptr);
        c.read_ended = true;
        break;
      case TcpFlowPipe::ReadResult::Reset:
        // Only once the application's RST has taken the flow out.
        check(live_flow(c) == nullptr);
        c.read_ended = true;
        break;
      case TcpFlowPipe::ReadResult::Empty: check(n == 0 && !c.read_ended); break;
    }
  }

  void advance(Script& script) {
    const std::uint8_t v = script.u8();
    const auto step = v < 128 ? std::chrono::milliseconds(v * 5) : std::chrono::milliseconds((v - 128) * 250);
    clock_.advance(step);
    run_timers();
  }

  void advance_to_deadline() {
    const auto due = stack_.next_deadline();
    if (due && *due > clock_.now()) clock_.advance(*due - clock_.now());
    run_timers();
  }

  void run_timers() {
    stack_.on_timers(out_);
    const auto next = stack_.next_deadline();
    check(!next || *next > clock_.now());
    udp_.sweep(clock_.now());
    if (clock_.now() - last_udp_ >= kUdpFlowIdle) check(udp_.size() == 0);
  }

  void check_sent() {
    for (const platform::TunPacket& packet : out_) check_packet(*packet);
    out_.clear();
  }

  void check_packet(const base::Bytes& d) {
    const std::optional<Ipv4Packet> ip = parse_ipv4(d);
    check(ip && ip->protocol == kProtocolTcp && ip->total_length == d.size() && ip->header_length == 20);
    check(internet_checksum(base::ByteSpan(d.data(), 20)) == 0);
    const std::uint64_t pseudo = checksum_add(0, base::ByteSpan(d.data() + 12, 8)) + kProtocolTcp + ip->payload.size();
    check(checksum_fold(checksum_add(pseudo, ip->payload)) == 0);
    const std::optional<TcpHeader> tcp = parse_tcp(ip->payload);
    check(tcp.has_value());
    const FourTuple tuple{{ip->destination, tcp->destination_port}, {ip->source, tcp->source_port}};
    Connection* found = latest(tuple);
    // A SYN asking for too small an MSS is refused; no flow is left.
    if (tcp->flags == (tcp_flag::kRst | tcp_flag::kAck) && tcp->sequence == 0 && tcp->window == 0 &&
        (!found || !live_flow(*found))) {
      check(tcp->payload.empty() && stack_.find(tuple) == nullptr);
      return;
    }
    check(found != nullptr && !found->ended);
    Connection& c = *found;
    check(tcp->payload.size() <= c.send_mss);
    using namespace tcp_flag;
    const std::uint8_t flags = tcp->flags;
    if (flags == (kSyn | kAck)) {
      // Once per flow, before anything else.
      check(!c.syn_ack_seen && tcp->sequence == c.isn && tcp->acknowledgement == c.peer_isn + 1);
      check(tcp->payload.empty() && tcp_option_mss(tcp->options) == c.mss);
      check(tcp_option_window_scale(tcp->options) == (c.shift ? std::optional<std::uint8_t>(c.shift) : std::nullopt));
      c.syn_ack_seen = true;
      c.edge = tcp->acknowledgement + tcp->window;
      return;
    }
    check(c.syn_ack_seen);
    // The window's right edge never moves back (RFC 7323 2.4).
    const std::uint32_t edge = tcp->acknowledgement + (std::uint32_t{tcp->window} << c.shift);
    check(seq_offset(edge, c.edge) >= 0);
    c.edge = edge;
    // (A tail-loss probe may carry the last data with the FIN.)
    check(flags == kAck || flags == (kAck | kPsh) || flags == (kFin | kAck) || flags == (kFin | kAck | kPsh) ||
          flags == (kRst | kAck));
    const std::int64_t seq = seq_offset(tcp->sequence, c.isn + 1);
    const auto written = static_cast<std::int64_t>(c.written);
    const auto length = static_cast<std::int64_t>(tcp->payload.size());
    // Every segment, a resent one too, is built when sent, with the
    // acknowledgement of now.
    const std::int64_t ack = seq_offset(tcp->acknowledgement, c.peer_isn + 1);
    check(ack >= 0 && ack <= c.app_end && ack >= c.acked);
    c.acked = std::max(c.acked, ack);
    // A segment without payload goes out at snd_nxt: after the FIN once it was sent.
    check(seq >= 0 && seq + length <= written + (length == 0 && c.fin_sent ? 1 : 0));
    check(has_pattern(tcp->payload, static_cast<std::uint32_t>(seq), kClientSalt));
    if (flags & kFin) {
      check(c.shut && !c.aborted && seq + length == written);
      c.fin_sent = true;
    }
    if (flags & kRst) check(c.aborted);
  }

  void check_table() {
    std::size_t live = 0;
    std::size_t half_open = 0;
    for (Connection& c : connections_) {
      if (c.ended) continue;
      const TcpFlow* flow = live_flow(c);
      if (!flow) {
        c.ended = true;
        // The client learns of the end.
        check(pipe_broken(*c.pipe));
        continue;
      }
      ++live;
      if (flow->state() == TcpFlowState::SynReceived) ++half_open;
      check(c.accepted == (flow->state() != TcpFlowState::SynReceived));
      check(c.syn_ack_seen);
      // The stack acknowledged everything it took, or will within the
      // delayed-ACK time.
      const std::int64_t taken = seq_offset(flow->rcv_nxt(), c.peer_isn + 1);
      check(taken == c.acked || (taken > c.acked && flow->ack_pending()));
      if (flow->ack_pending()) check(flow->deadline() && *flow->deadline() <= clock_.now() + kDelayedAckTime);
      check(flow->bytes_in_flight() <= kMaxBytesInFlight + 1);
      if (const auto deadline = flow->deadline()) {
        const auto next = stack_.next_deadline();
        check(next && *next <= *deadline);
      }
      const std::size_t to_client_limit = std::max(std::size_t{0xFFFF} << c.shift, kMinimumToClientLimit);
      // Within the window offered, which rounds up to the scale's unit.
      check(c.pipe->to_client_high_water() < to_client_limit + (std::size_t{1} << c.shift));
      check(c.pipe->from_client_high_water() <= kFromClientLimit + c.largest_write);
    }
    check(stack_.flow_count() == live && stack_.half_open_count() == half_open);
  }

  // Every client that is still there aborts: only flows whose client went
  // away (waiting for the application to finish) stay, until its RST.
  void drain() {
    for (Connection& c : connections_) {
      if (c.ended || c.released || !c.accepted) continue;
      c.pipe->abort();
      c.aborted = true;
    }
    stack_.on_wakeups(out_);
    check_sent();
    clock_.advance(kLingerTime);
    run_timers();
    check_sent();
    check_table();
    std::vector<platform::TunPacket> ignored;
    for (Connection& c : connections_) {
      if (c.ended) continue;
      check(c.released || !c.accepted);
      // An RST is taken at exactly rcv_nxt.
      const TcpFlow* flow = live_flow(c);
      check(flow != nullptr);
      const base::Bytes rst = build_tcp_segment(
          {.from = c.tuple.application, .to = c.tuple.remote, .sequence = flow->rcv_nxt(), .flags = tcp_flag::kRst});
      const std::optional<Ipv4Packet> ip = parse_ipv4(rst);
      const std::optional<TcpHeader> tcp = parse_tcp(ip->payload);
      check(!stack_.on_segment(*ip, *tcp, ignored) && ignored.empty());
    }
    check_table();
    check(stack_.flow_count() == 0);
  }

  base::Bytes raw_;
  base::ManualClock clock_;
  TcpStack stack_;
  std::vector<platform::TunPacket> out_;
  std::vector<Connection> connections_;
  UdpFlowTable<UdpReply> udp_;
  base::Clock::time_point last_udp_ = clock_.now();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  Harness harness(kMtus[script.u8() % 4]);
  harness.run(script);
  return 0;
}
