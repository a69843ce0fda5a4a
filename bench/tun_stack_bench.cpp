// One bulk TCP flow through the TUN stack in process, each direction on its
// own: the application's MSS-sized segments to the client's reads, and the
// client's 16 KiB writes to segments the application acknowledges. The
// simulated application costs little on purpose: it patches the sequence or
// acknowledgement number into a datagram built once (the stack checks no
// checksum on the way in) and reads only the headers of what comes back.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.hpp"
#include "tun/ip_packet.hpp"
#include "tun/tcp_stack.hpp"

namespace {

using namespace vorn;
using namespace vorn::tun;

constexpr std::uint32_t kAppIsn = 1000;
constexpr std::uint8_t kShift = 7;  // an 8 MiB window each way
const FourTuple kTuple{{0x0A070002, 40000}, {0xC6120005, 443}};

void store32(base::Bytes& d, std::size_t at, std::uint32_t v) {
  d[at] = static_cast<std::uint8_t>(v >> 24);
  d[at + 1] = static_cast<std::uint8_t>(v >> 16);
  d[at + 2] = static_cast<std::uint8_t>(v >> 8);
  d[at + 3] = static_cast<std::uint8_t>(v);
}
constexpr std::size_t kSeqAt = 24;  // IPv4 header, then the TCP sequence
constexpr std::size_t kAckAt = 28;

// The TCP checksum again after a field was patched, as the sender's own
// stack would have computed it (the stack checks it).
void reseal(base::Bytes& d) {
  d[36] = d[37] = 0;
  const std::uint64_t pseudo = checksum_add(0, base::ByteSpan(d.data() + 12, 8)) + kProtocolTcp + (d.size() - 20);
  const std::uint16_t sum = checksum_fold(checksum_add(pseudo, base::ByteSpan(d.data() + 20, d.size() - 20)));
  d[36] = static_cast<std::uint8_t>(sum >> 8);
  d[37] = static_cast<std::uint8_t>(sum);
}

void feed(TcpStack& stack, const base::Bytes& datagram, std::vector<platform::TunPacket>& out) {
  const std::optional<Ipv4Packet> ip = parse_ipv4(datagram);
  const std::optional<TcpHeader> tcp = parse_tcp(ip->payload);
  std::optional<AcceptedConnection> offer = stack.on_segment(*ip, *tcp, out);
  if (offer) stack.start_offer(out);
}

struct Flow {
  std::shared_ptr<TcpFlowPipe> pipe;
  std::uint32_t isn = 0;  // the stack's
  std::uint16_t mss = 0;
};

// The handshake, with the application's window scaled by kShift.
Flow connect(TcpStack& stack, std::vector<platform::TunPacket>& out) {
  TcpSegment syn{kTuple.application, kTuple.remote, kAppIsn, 0, tcp_flag::kSyn, {}, 65535, kShift};
  const base::Bytes syn_datagram = build_tcp_segment(syn);
  const std::optional<Ipv4Packet> ip = parse_ipv4(syn_datagram);
  const std::optional<TcpHeader> tcp = parse_tcp(ip->payload);
  (void)stack.on_segment(*ip, *tcp, out);
  const TcpFlow* flow = stack.find(kTuple);
  Flow f{flow->shared_pipe(), flow->isn(), flow->mss()};
  const base::Bytes ack = build_tcp_segment(
      {kTuple.application, kTuple.remote, kAppIsn + 1, f.isn + 1, tcp_flag::kAck, {}, std::nullopt, std::nullopt});
  feed(stack, ack, out);
  out.clear();
  return f;
}

// Application to client: one MSS-sized segment per iteration; the stack
// delivers it and acknowledges every second one; the client reads every
// 64 KiB.
void BM_TunStackApplicationToClient(benchmark::State& state) {
  const auto mtu = static_cast<std::uint16_t>(state.range(0));
  TcpStack stack(mtu, base::system_clock());
  std::vector<platform::TunPacket> out;
  const Flow flow = connect(stack, out);
  const base::Bytes payload(flow.mss, 0x5A);
  base::Bytes segment = build_tcp_segment({kTuple.application, kTuple.remote, kAppIsn + 1, flow.isn + 1,
                                           tcp_flag::kAck | tcp_flag::kPsh, payload, std::nullopt, std::nullopt});
  std::vector<std::uint8_t> buffer(64 * 1024);
  const std::span<std::uint8_t> spans[] = {buffer};
  std::uint32_t seq = kAppIsn + 1;
  std::uint64_t acked_wrong = 0;
  std::uint64_t acks = 0;
  std::size_t unread = 0;
  for (auto _ : state) {
    store32(segment, kSeqAt, seq);
    reseal(segment);
    feed(stack, segment, out);
    seq += flow.mss;
    // The application reads the acknowledgements.
    for (const platform::TunPacket& p : out) {
      const std::optional<Ipv4Packet> ip = parse_ipv4(*p);
      acked_wrong += parse_tcp(ip->payload)->acknowledgement != seq;
      ++acks;
    }
    out.clear();
    unread += flow.mss;
    if (unread >= buffer.size()) {
      std::size_t n = 0;
      while (flow.pipe->read(spans, n) == TcpFlowPipe::ReadResult::Data) {
      }
      unread = 0;
    }
  }
  if (acked_wrong != 0 || acks < static_cast<std::uint64_t>(state.iterations()) / 2)
    state.SkipWithError("the stack did not acknowledge every second segment");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * flow.mss);
  state.counters["packets"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunStackApplicationToClient)->Arg(1500)->Arg(9000);

// Client to application: one 16 KiB write per iteration, cut into segments
// by the wake-up; the application acknowledges every 64 KiB, or sooner when
// the stack waits for it.
void BM_TunStackClientToApplication(benchmark::State& state) {
  constexpr std::size_t kWrite = 16 * 1024;
  constexpr std::uint32_t kAckEvery = 64 * 1024;
  const auto mtu = static_cast<std::uint16_t>(state.range(0));
  TcpStack stack(mtu, base::system_clock());
  std::vector<platform::TunPacket> out;
  const Flow flow = connect(stack, out);
  const base::Bytes chunk(kWrite, 0xA5);
  const base::ByteSpan parts[] = {chunk};
  base::Bytes ack = build_tcp_segment(
      {kTuple.application, kTuple.remote, kAppIsn + 1, flow.isn + 1, tcp_flag::kAck, {}, std::nullopt, std::nullopt});
  std::uint32_t next = flow.isn + 1;  // the application's next expected byte
  std::uint32_t acked = next;
  std::uint64_t packets = 0;
  std::uint64_t out_of_order = 0;
  // What the stack sent: in order, and how far.
  const auto take = [&] {
    for (const platform::TunPacket& p : out) {
      const std::optional<Ipv4Packet> ip = parse_ipv4(*p);
      const std::optional<TcpHeader> tcp = parse_tcp(ip->payload);
      if (tcp->payload.empty()) continue;
      out_of_order += tcp->sequence != next;
      next = tcp->sequence + static_cast<std::uint32_t>(tcp->payload.size());
    }
    packets += out.size();
    const bool sent = !out.empty();
    out.clear();
    return sent;
  };
  for (auto _ : state) {
    if (flow.pipe->write(parts) != TcpFlowPipe::WriteResult::Written) {
      state.SkipWithError("write refused");
      break;
    }
    stack.on_wakeups(out);
    const bool stalled = !take();
    // Also when the stack waits for an ACK (its congestion window is full).
    while (next - acked >= kAckEvery || (stalled && next != acked)) {
      store32(ack, kAckAt, next);
      reseal(ack);
      acked = next;
      feed(stack, ack, out);
      take();
      if (stalled) break;
    }
  }
  if (out_of_order != 0) state.SkipWithError("segments out of order");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite));
  state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunStackClientToApplication)->Arg(1500)->Arg(9000);

}  // namespace
