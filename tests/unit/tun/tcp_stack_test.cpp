// The connection table under load and across flows: a SYN flood's memory
// and its release by the handshake deadline, flows that share addresses or
// sequence numbers staying apart, a repeated SYN replacing its flow, and a
// client pushed back by an application that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "support/heap_in_use.hpp"
#include "tun/ip_packet.hpp"
#include "tun/tcp_stack.hpp"

namespace vorn::tun {
namespace {

using namespace tcp_flag;
using test::heap_in_use;

// The byte at stream offset i of a direction of a flow: a shifted, lost or
// misdirected range shows.
std::uint8_t pattern(std::uint64_t offset, std::uint8_t salt) {
  return static_cast<std::uint8_t>(((static_cast<std::uint32_t>(offset) * 0x9E3779B1u) >> 24) ^ salt);
}
base::Bytes pattern_bytes(std::uint64_t offset, std::size_t n, std::uint8_t salt) {
  base::Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = pattern(offset + i, salt);
  return bytes;
}

FourTuple tuple_of(std::uint32_t application_address, std::uint16_t application_port, std::uint16_t remote_port) {
  return FourTuple{{application_address, application_port}, {0xC6120005, remote_port}};
}

// A segment from the application, with its own window.
std::optional<AcceptedConnection> from_application(TcpStack& stack, const FourTuple& tuple, std::uint8_t flags,
                                                   std::uint32_t seq, std::uint32_t ack, base::ByteSpan payload,
                                                   std::vector<platform::TunPacket>& out, std::uint16_t window = 0xFFFF,
                                                   std::optional<std::uint8_t> shift = std::nullopt) {
  const std::optional<std::uint16_t> mss = (flags & kSyn) ? std::optional<std::uint16_t>(1460) : std::nullopt;
  const base::Bytes datagram = build_tcp_segment({.from = tuple.application,
                                                  .to = tuple.remote,
                                                  .sequence = seq,
                                                  .acknowledgement = ack,
                                                  .flags = flags,
                                                  .payload = payload,
                                                  .mss = mss,
                                                  .window_scale = shift,
                                                  .window = window});
  const Ipv4Packet ip = parse_ipv4(datagram).value();
  return stack.on_segment(ip, parse_tcp(ip.payload).value(), out);
}

struct Sent {
  FourTuple tuple;
  std::uint32_t seq;
  std::uint32_t ack;
  std::uint8_t flags;
  base::ByteSpan payload;  // into the packet
};
Sent parse_sent(const platform::TunPacket& packet) {
  const Ipv4Packet ip = parse_ipv4(*packet).value();
  const TcpHeader tcp = parse_tcp(ip.payload).value();
  return Sent{{{ip.destination, tcp.destination_port}, {ip.source, tcp.source_port}},
              tcp.sequence,
              tcp.acknowledgement,
              tcp.flags,
              tcp.payload};
}

// A client that has read everything queued: the bytes, and whether the
// stream ended, and if so with the application's reset.
struct Drained {
  base::Bytes bytes;
  bool ended = false;
  bool reset = false;
};
Drained read_all(TcpFlowPipe& pipe) {
  Drained d;
  std::uint8_t buffer[4096];
  const std::span<std::uint8_t> spans[] = {buffer};
  for (;;) {
    std::size_t n = 0;
    const TcpFlowPipe::ReadResult r = pipe.read(spans, n);
    if (r != TcpFlowPipe::ReadResult::Data) {
      d.ended = r == TcpFlowPipe::ReadResult::End || r == TcpFlowPipe::ReadResult::Reset;
      d.reset = r == TcpFlowPipe::ReadResult::Reset;
      return d;
    }
    d.bytes.insert(d.bytes.end(), buffer, buffer + n);
  }
}

// The application's side of one connection after its handshake.
struct Connected {
  FourTuple tuple;
  std::shared_ptr<TcpFlowPipe> pipe;
  std::uint32_t app_isn;
  std::uint32_t isn;  // the stack's
};
Connected connect(TcpStack& stack, const FourTuple& tuple, std::uint32_t app_isn, std::vector<platform::TunPacket>& out,
                  std::optional<std::uint8_t> shift = std::nullopt) {
  // No offer before the handshake completes.
  EXPECT_FALSE(from_application(stack, tuple, kSyn, app_isn, 0, {}, out, 0xFFFF, shift));
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return {};
  const Sent syn_ack = parse_sent(out.back());
  EXPECT_EQ(syn_ack.flags, kSyn | kAck);
  out.clear();
  std::optional<AcceptedConnection> accepted =
      from_application(stack, tuple, kAck, app_isn + 1, syn_ack.seq + 1, {}, out);
  EXPECT_TRUE(accepted);
  if (!accepted) return {};
  stack.start_offer(out);
  EXPECT_TRUE(out.empty());
  return Connected{tuple, accepted->pipe, app_isn, syn_ack.seq};
}

// 100,000 SYNs of forged four-tuples, none followed by its ACK: each is
// answered, none is offered, the half-open entries stay within their bound
// (the rest answered from cookies), and the handshake deadline gives back
// every byte they took.
TEST(TcpStackTest, SynFloodIsAnsweredWithinBoundedMemoryAndOffersNothing) {
  constexpr std::size_t kFlows = 100000;
  base::ManualClock clock;
  std::vector<platform::TunPacket> out;
  TcpStack stack(1500, clock);
  const std::optional<std::size_t> before = heap_in_use();
  for (std::size_t i = 0; i < kFlows; ++i) {
    // 10.7.0.2 up, 50000 ports each.
    const FourTuple tuple = tuple_of(0x0A070002 + static_cast<std::uint32_t>(i / 50000),
                                     static_cast<std::uint16_t>(10000 + i % 50000), 443);
    ASSERT_FALSE(from_application(stack, tuple, kSyn, static_cast<std::uint32_t>(i * 7919), 0, {}, out)) << i;
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(parse_sent(out[0]).flags, kSyn | kAck);
    out.clear();
  }
  stack.on_wakeups(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(stack.flow_count(), kMaxHalfOpenFlows);
  EXPECT_EQ(stack.half_open_count(), kMaxHalfOpenFlows);
  const std::optional<std::size_t> peak = heap_in_use();

  clock.advance(kHandshakeTimeout - std::chrono::milliseconds(1));
  stack.on_timers(out);
  EXPECT_EQ(stack.flow_count(), kMaxHalfOpenFlows);
  clock.advance(std::chrono::milliseconds(1));
  stack.on_timers(out);
  EXPECT_EQ(stack.flow_count(), 0u);
  EXPECT_EQ(stack.half_open_count(), 0u);
  EXPECT_TRUE(out.empty());  // no RST: the stack never answers with one
  EXPECT_FALSE(stack.next_deadline());
  const std::optional<std::size_t> after = heap_in_use();

  if (!before) GTEST_SKIP() << "no heap figures on this platform";
  const double peak_bytes = static_cast<double>(*peak) - static_cast<double>(*before);
  const double kept_bytes = static_cast<double>(*after) - static_cast<double>(*before);
  std::printf("flood of %zu SYNs: %.0f KiB at the peak, %.0f KiB still held after the deadline\n", kFlows,
              peak_bytes / 1024, kept_bytes / 1024);
  EXPECT_LE(peak_bytes, 4096.0 * kMaxHalfOpenFlows);
  // What stays is the tables' grown capacity (buckets, timer heap).
  EXPECT_LE(kept_bytes, 256.0 * kMaxHalfOpenFlows);
}

// Once the half-open entries are all taken, a SYN-ACK carries a cookie:
// the ACK that returns it makes the flow, with the MSS rounded down to one
// the cookie can name and the window scale it was asked for; an ACK whose
// cookie is forged, belongs to another four-tuple or ISN, or has outlived
// its two periods makes nothing.
TEST(TcpStackTest, SynCookiesBeyondTheHalfOpenBoundMakeTheFlowFromItsAck) {
  base::ManualClock clock;
  std::vector<platform::TunPacket> out;
  TcpStack stack(1500, clock);
  for (std::size_t i = 0; i < kMaxHalfOpenFlows; ++i) {
    from_application(stack, tuple_of(0x0A080002, static_cast<std::uint16_t>(10000 + i), 443), kSyn, 1, 0, {}, out);
  }
  out.clear();
  ASSERT_EQ(stack.half_open_count(), kMaxHalfOpenFlows);

  struct Case {
    const char* name;
    std::uint16_t mss;  // the application's
    std::uint8_t shift;
    std::uint32_t seq_delta;   // added to the ACK's sequence number
    std::uint32_t ack_delta;   // added to the ACK's acknowledgement
    std::uint16_t other_port;  // the ACK comes from this port instead
    int wait_s;
    bool makes_flow;
    std::uint16_t flow_mss;
  };
  const Case cases[] = {
      {"returned at once", 1460, 7, 0, 0, 0, 0, true, 1460},
      {"MSS rounded down", 1300, 0, 0, 0, 0, 0, true, 1220},
      {"MSS below every choice but the least", 100, 2, 0, 0, 0, 0, true, kMinimumMss},
      {"returned in the next period", 1460, 3, 0, 0, 0, 9, true, 1460},
      {"forged cookie", 1460, 0, 0, 1u << 20, 0, 0, false, 0},
      {"another ISN", 1460, 0, 1, 0, 0, 0, false, 0},
      {"another four-tuple", 1460, 0, 0, 0, 30000, 0, false, 0},
      {"two periods later", 1460, 0, 0, 0, 0, 17, false, 0},
  };
  std::uint16_t port = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FourTuple tuple = tuple_of(0x0A090002, ++port, 443);
    // The application offers SACK: the cookie cannot remember it.
    base::Bytes syn = build_tcp_segment({.from = tuple.application,
                                         .to = tuple.remote,
                                         .sequence = 4000,
                                         .flags = kSyn,
                                         .mss = c.mss,
                                         .window_scale = c.shift,
                                         .sack_permitted = true});
    const Ipv4Packet syn_ip = parse_ipv4(syn).value();
    EXPECT_FALSE(stack.on_segment(syn_ip, parse_tcp(syn_ip.payload).value(), out));
    ASSERT_EQ(out.size(), 1u);
    const platform::TunPacket syn_ack_packet = out[0];
    const Ipv4Packet syn_ack_ip = parse_ipv4(*syn_ack_packet).value();
    const TcpHeader syn_ack = parse_tcp(syn_ack_ip.payload).value();
    out.clear();
    EXPECT_EQ(stack.find(tuple), nullptr) << "a cookie keeps no entry";
    EXPECT_EQ(syn_ack.flags, kSyn | kAck);
    EXPECT_EQ(syn_ack.acknowledgement, 4001u);
    EXPECT_EQ(tcp_option_window_scale(syn_ack.options), c.shift ? std::optional<std::uint8_t>(c.shift) : std::nullopt);
    EXPECT_FALSE(tcp_option_sack_permitted(syn_ack.options));
    clock.advance(std::chrono::seconds(c.wait_s));
    const FourTuple from = c.other_port ? tuple_of(0x0A090002, c.other_port, 443) : tuple;
    const base::Bytes request = pattern_bytes(0, 10, 0x44);
    std::optional<AcceptedConnection> accepted = from_application(stack, from, kAck | kPsh, 4001 + c.seq_delta,
                                                                  syn_ack.sequence + 1 + c.ack_delta, request, out);
    ASSERT_EQ(accepted.has_value(), c.makes_flow);
    if (!c.makes_flow) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(stack.find(from), nullptr);
      continue;
    }
    stack.start_offer(out);
    EXPECT_EQ(tcp_option_mss(syn_ack.options), c.flow_mss);
    const TcpFlow* flow = stack.find(tuple);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->state(), TcpFlowState::Established);
    EXPECT_EQ(flow->mss(), c.flow_mss);
    EXPECT_EQ(flow->shift(), c.shift);
    EXPECT_EQ(flow->send_mss(), c.flow_mss);
    EXPECT_FALSE(flow->sack_permitted()) << "a cookie flow runs without SACK";
    // The SYN-ACK went out unrecorded: the handshake is no round-trip sample.
    EXPECT_EQ(flow->retransmit_timeout(), kInitialRetransmitTimeout);
    // The data the ACK carried is read and acknowledged.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse_sent(out[0]).ack, 4011u);
    out.clear();
    EXPECT_EQ(read_all(*accepted->pipe).bytes, request);
  }
  EXPECT_EQ(stack.half_open_count(), kMaxHalfOpenFlows) << "cookie flows never count as half-open";
}

// Where the device cuts segments itself, one segment gathers the client's
// chunks up to what the windows allow and names the MSS for the cut; a
// resend is one MSS, as the application asked.
TEST(TcpStackTest, SegmentsForAnOffloadingDeviceGatherChunksAndNameTheMss) {
  base::ManualClock clock;
  std::vector<platform::TunPacket> out;
  TcpStack stack(1500, clock, 65535 - 120);
  const FourTuple tuple = tuple_of(0x0A070002, 40000, 443);
  const Connected c = connect(stack, tuple, 1000, out, 7);
  out.clear();
  base::Bytes written;
  for (const std::size_t size : {2000, 2000, 2000, 12000}) {
    const base::Bytes chunk = pattern_bytes(written.size(), size, 0x51);
    written.insert(written.end(), chunk.begin(), chunk.end());
    const base::ByteSpan parts[] = {chunk};
    ASSERT_EQ(c.pipe->write(parts), TcpFlowPipe::WriteResult::Written);
  }
  stack.on_wakeups(out);
  // The initial congestion window (ten segments) bounds the first one.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].segment_size(), 1460);
  const Sent first = parse_sent(out[0]);
  EXPECT_EQ(first.seq, c.isn + 1);
  EXPECT_EQ(base::Bytes(first.payload.begin(), first.payload.end()),
            base::Bytes(written.begin(), written.begin() + 10 * 1460));
  EXPECT_FALSE(first.flags & kPsh) << "the segment ends inside a chunk";
  out.clear();

  // Unacknowledged, it is resent one MSS at a time.
  clock.advance(std::chrono::seconds(1));
  stack.on_timers(out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].segment_size(), 0);
  const Sent resent = parse_sent(out[0]);
  EXPECT_EQ(resent.seq, c.isn + 1);
  EXPECT_EQ(resent.payload.size(), 1460u);
}

TEST(TcpStackTest, FlowsSharingAddressesAndSequenceNumbersStayApart) {
  base::ManualClock clock;
  std::vector<platform::TunPacket> out;
  TcpStack stack(1500, clock);
  // Same application port to two remote ports, and one more application
  // port; all three applications start from the same ISN.
  const FourTuple tuples[] = {tuple_of(0x0A070002, 40000, 443), tuple_of(0x0A070002, 40000, 80),
                              tuple_of(0x0A070002, 40001, 443)};
  constexpr std::uint32_t kAppIsn = 5000;
  std::vector<Connected> flows;
  for (const FourTuple& t : tuples) flows.push_back(connect(stack, t, kAppIsn, out));
  ASSERT_EQ(stack.flow_count(), 3u);

  // Interleaved: each application sends 3 x 500 bytes, each client writes
  // 2000; every flow's bytes carry their own salt.
  for (std::uint32_t round = 0; round < 3; ++round) {
    for (std::size_t f = 0; f < flows.size(); ++f) {
      const base::Bytes data = pattern_bytes(round * 500, 500, static_cast<std::uint8_t>(0x10 + f));
      from_application(stack, flows[f].tuple, kAck | kPsh, kAppIsn + 1 + round * 500, flows[f].isn + 1, data, out);
      const base::Bytes write = pattern_bytes(round * 2000, 2000, static_cast<std::uint8_t>(0x20 + f));
      const base::ByteSpan parts[] = {write};
      ASSERT_EQ(flows[f].pipe->write(parts), TcpFlowPipe::WriteResult::Written);
      stack.on_wakeups(out);
    }
  }
  std::vector<base::Bytes> to_application(flows.size());
  for (const platform::TunPacket& packet : out) {
    const Sent sent = parse_sent(packet);
    const auto it = std::find_if(flows.begin(), flows.end(), [&](const Connected& c) { return c.tuple == sent.tuple; });
    ASSERT_NE(it, flows.end());
    const auto f = static_cast<std::size_t>(it - flows.begin());
    // In order per flow: no loss, so no retransmission.
    if (!sent.payload.empty()) {
      ASSERT_EQ(sent.seq, it->isn + 1 + to_application[f].size());
      to_application[f].insert(to_application[f].end(), sent.payload.begin(), sent.payload.end());
    }
  }
  out.clear();
  for (std::size_t f = 0; f < flows.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(read_all(*flows[f].pipe).bytes, pattern_bytes(0, 1500, static_cast<std::uint8_t>(0x10 + f)));
    EXPECT_EQ(to_application[f], pattern_bytes(0, 6000, static_cast<std::uint8_t>(0x20 + f)));
  }

  // A RST on the first four-tuple and a SYN on the second leave the third
  // alone; the SYN on a live flow is only challenged.
  from_application(stack, tuples[0], kRst, kAppIsn + 1501, 0, {}, out);
  EXPECT_FALSE(from_application(stack, tuples[1], kSyn, 77, 0, {}, out));
  out.clear();
  const Drained reset = read_all(*flows[0].pipe);
  EXPECT_TRUE(reset.ended && reset.reset) << "the application's RST reads as a reset";
  EXPECT_FALSE(read_all(*flows[1].pipe).ended) << "a SYN does not end a synchronized flow";
  const base::Bytes more = pattern_bytes(1500, 100, 0x12);
  from_application(stack, tuples[2], kAck | kPsh, kAppIsn + 1501, flows[2].isn + 6001, more, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse_sent(out[0]).ack, kAppIsn + 1601);
  const Drained third = read_all(*flows[2].pipe);
  EXPECT_EQ(third.bytes, more);
  EXPECT_FALSE(third.ended);
}

TEST(TcpStackTest, SynOnALiveFlowIsChallengedAndTheApplicationsResetMakesRoomForAFreshFlow) {
  base::ManualClock clock;
  std::vector<platform::TunPacket> out;
  TcpStack stack(1500, clock);
  const FourTuple tuple = tuple_of(0x0A070002, 40000, 443);
  constexpr std::uint32_t kAppIsn = 1000;
  const Connected first = connect(stack, tuple, kAppIsn, out);
  const base::Bytes unread = pattern_bytes(0, 100, 0x11);
  from_application(stack, tuple, kAck | kPsh, kAppIsn + 1, first.isn + 1, unread, out);
  out.clear();

  // The application gave up on the connection and tries again a second
  // later: its SYN is answered with a challenge ACK (RFC 5961 4.2), which
  // its TCP, knowing no such connection, answers with an RST at the ACK.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(from_application(stack, tuple, kSyn, kAppIsn + 50000, 0, {}, out));
  ASSERT_EQ(out.size(), 1u);
  const Sent challenge = parse_sent(out[0]);
  out.clear();
  EXPECT_EQ(challenge.flags, kAck);
  EXPECT_EQ(challenge.ack, kAppIsn + 101);
  EXPECT_FALSE(from_application(stack, tuple, kRst, challenge.ack, 0, {}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(stack.flow_count(), 0u);
  // The retried SYN makes a fresh half-open flow, answered at once.
  EXPECT_FALSE(from_application(stack, tuple, kSyn, kAppIsn + 50000, 0, {}, out));
  ASSERT_EQ(out.size(), 1u);
  const Sent syn_ack = parse_sent(out[0]);
  out.clear();
  EXPECT_EQ(syn_ack.flags, kSyn | kAck);
  EXPECT_EQ(syn_ack.ack, kAppIsn + 50001);
  EXPECT_NE(syn_ack.seq, first.isn);
  EXPECT_EQ(stack.flow_count(), 1u);

  // The first client reads what it had, then the end; its writes fail.
  const Drained old = read_all(*first.pipe);
  EXPECT_EQ(old.bytes, unread);
  EXPECT_TRUE(old.ended);
  const base::Bytes byte = {1};
  const base::ByteSpan parts[] = {byte};
  EXPECT_EQ(first.pipe->write(parts), TcpFlowPipe::WriteResult::Broken);

  // The new flow runs on its own numbers and its own pipe.
  std::optional<AcceptedConnection> again =
      from_application(stack, tuple, kAck, kAppIsn + 50001, syn_ack.seq + 1, {}, out);
  ASSERT_TRUE(again);
  EXPECT_NE(again->pipe, first.pipe);
  stack.start_offer(out);
  const base::Bytes data = pattern_bytes(0, 300, 0x33);
  from_application(stack, tuple, kAck | kPsh, kAppIsn + 50001, syn_ack.seq + 1, data, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse_sent(out[0]).ack, kAppIsn + 50301);
  EXPECT_EQ(read_all(*again->pipe).bytes, data);
  EXPECT_TRUE(read_all(*first.pipe).bytes.empty());
}

// The client writes 256 MiB as fast as the pipe takes it; the application
// reads at once, except three times, when it stops until the client has
// been refused a few times. The application is a receiver as a kernel's
// TCP is: a receive buffer, the window it leaves, out-of-order segments
// kept within it, a duplicate ACK for each of them.
// The client writes and ends its stream on a thread of its own while the
// stack segments what it wrote: however the two interleave, the FIN comes
// after every byte, in order.
TEST(TcpStackTest, AClientsFinFollowsEveryByteItWroteFromAnotherThread) {
  constexpr int kConnections = 2000;
  constexpr int kWrites = 24;
  constexpr std::size_t kWrite = 100;
  const base::Bytes expected = pattern_bytes(0, kWrites * kWrite, 0x5A);
  base::ManualClock clock;
  TcpStack stack(1500, clock);
  std::vector<platform::TunPacket> sent;
  for (int i = 0; i < kConnections; ++i) {
    const FourTuple tuple = tuple_of(0x0A070002, static_cast<std::uint16_t>(10000 + i), 443);
    const Connected c = connect(stack, tuple, 1000, sent);
    ASSERT_TRUE(c.pipe);
    std::thread client([&pipe = *c.pipe, &expected] {
      for (int w = 0; w < kWrites; ++w) {
        const base::ByteSpan parts[] = {base::ByteSpan(expected).subspan(w * kWrite, kWrite)};
        EXPECT_EQ(pipe.write(parts), TcpFlowPipe::WriteResult::Written);
      }
      pipe.shutdown_send();
    });
    base::Bytes received;
    bool fin = false;
    while (!fin) {
      stack.on_wakeups(sent);
      for (const platform::TunPacket& packet : sent) {
        const Sent s = parse_sent(packet);
        EXPECT_EQ(s.seq, c.isn + 1 + received.size());
        received.insert(received.end(), s.payload.begin(), s.payload.end());
        fin = fin || (s.flags & kFin) != 0;
      }
      sent.clear();
    }
    client.join();
    ASSERT_EQ(received, expected) << "connection " << i << ": FIN after " << received.size() << " bytes";
  }
}

TEST(TcpStackTest, StalledReaderHoldsTheClientBackAndEveryByteArrivesInOrder) {
  constexpr std::uint64_t kTotal = std::uint64_t{256} << 20;
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::uint8_t kShift = 7;
  constexpr std::uint64_t kReceiveBuffer = 4 << 20;
  constexpr std::uint64_t kStallEvery = 64 << 20;
  constexpr int kRefusalsPerStall = 3;
  // The stream's bytes repeat with a prime period: a slice of `table` is
  // the expected bytes at any offset.
  constexpr std::size_t kPeriod = 65521;
  base::Bytes table(kPeriod + kChunk);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = pattern(i % kPeriod, 0x44);

  base::ManualClock clock;
  std::vector<platform::TunPacket> sent;
  TcpStack stack(1500, clock);
  const FourTuple tuple = tuple_of(0x0A070002, 40000, 443);
  constexpr std::uint32_t kAppIsn = 0xFFFF0000;  // the application's numbers wrap early
  const Connected c = connect(stack, tuple, kAppIsn, sent, kShift);
  TcpFlowPipe& pipe = *c.pipe;

  std::uint64_t written = 0;
  bool shut = false;
  std::uint64_t received = 0;  // in order, checked
  std::uint64_t unread = 0;
  bool fin = false;
  std::map<std::uint64_t, base::Bytes> out_of_order;
  bool stalled = false;
  std::uint64_t next_stall = kStallEvery;
  int refusals = 0;
  int stalls = 0;
  std::vector<platform::TunPacket> batch;

  const auto window = [&] {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>((kReceiveBuffer - unread) >> kShift, 0xFFFF));
  };
  const auto ack = [&] {
    from_application(stack, tuple, kAck, kAppIsn + 1, c.isn + 1 + static_cast<std::uint32_t>(received) + (fin ? 1 : 0),
                     {}, sent, window());
  };
  // Takes in-order bytes that fit the buffer; false when they do not.
  const auto take = [&](base::ByteSpan payload) {
    if (unread + payload.size() > kReceiveBuffer) return false;
    EXPECT_EQ(std::memcmp(payload.data(), table.data() + received % kPeriod, payload.size()), 0) << received;
    received += payload.size();
    unread += payload.size();
    return true;
  };

  for (int turn = 0; !fin; ++turn) {
    ASSERT_LT(turn, 1000000) << "no progress at " << received;
    while (!shut) {
      if (written == kTotal) {
        pipe.shutdown_send();
        shut = true;
        break;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kTotal - written));
      const base::ByteSpan parts[] = {base::ByteSpan(table.data() + written % kPeriod, n)};
      const TcpFlowPipe::WriteResult r = pipe.write(parts);
      ASSERT_NE(r, TcpFlowPipe::WriteResult::Broken);
      if (r == TcpFlowPipe::WriteResult::Full) {
        if (stalled) ++refusals;
        break;
      }
      written += n;
    }
    stack.on_wakeups(sent);
    if (sent.empty()) {
      if (stalled && refusals >= kRefusalsPerStall) {
        stalled = false;
        unread = 0;
        ack();  // the window opens
        continue;
      }
      clock.advance(stack.next_deadline().value_or(clock.now()) - clock.now());
      stack.on_timers(sent);
      continue;
    }
    batch.swap(sent);
    for (const platform::TunPacket& packet : batch) {
      const Sent s = parse_sent(packet);
      ASSERT_EQ(s.tuple, tuple);
      ASSERT_EQ(s.flags & (kRst | kSyn), 0);
      const std::uint64_t offset = static_cast<std::uint32_t>(s.seq - (c.isn + 1));
      if (!s.payload.empty()) {
        if (offset == received) {
          if (take(s.payload)) {
            // What waited behind the hole follows.
            for (auto it = out_of_order.begin(); it != out_of_order.end() && it->first <= received;) {
              if (it->first == received && !take(it->second)) break;
              it = out_of_order.erase(it);
            }
          }
        } else if (offset > received && offset + s.payload.size() - received + unread <= kReceiveBuffer) {
          out_of_order.emplace(offset, base::Bytes(s.payload.begin(), s.payload.end()));
          ack();
        }
      }
      if (s.flags & kFin) {
        ASSERT_EQ(offset, kTotal);
        if (received == kTotal) fin = true;
      }
    }
    batch.clear();
    if (!stalled) unread = 0;
    if (!stalled && received >= next_stall && !fin) {
      stalled = true;
      refusals = 0;
      ++stalls;
      next_stall += kStallEvery;
    }
    ack();
  }
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(stalls, 3);
  EXPECT_LE(pipe.from_client_high_water(), kFromClientLimit + kChunk);
  std::printf("from-client high water %zu bytes\n", pipe.from_client_high_water());
}

}  // namespace
}  // namespace vorn::tun
