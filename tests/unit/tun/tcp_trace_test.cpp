// The userspace TCP termination, read as packet traces: each case is a list
// of steps (a segment from the application, the segment expected back, the
// client's reads and writes, time passing), run against the stack with a
// manual clock. Sequence numbers are relative: the application's to its
// ISN, the stack's to the ISN of the SYN-ACK.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "tun/ip_packet.hpp"
#include "tun/tcp_stack.hpp"

namespace vorn::tun {
namespace {

using namespace tcp_flag;

constexpr std::uint32_t kAppIsn = 1000;
const Ipv4Endpoint kApp{0x0A070002, 40000};   // 10.7.0.2
const Ipv4Endpoint kRemote{0xC6120005, 443};  // 198.18.0.5

// The byte at stream offset i of either direction: whatever was lost or
// reordered, a wrong offset shows.
std::uint8_t pattern(std::uint32_t offset, std::uint8_t salt) { return static_cast<std::uint8_t>(offset * 7 + salt); }

// A segment from the application.
struct In {
  std::uint8_t flags;
  std::uint32_t seq;
  std::uint32_t ack = 0;
  std::uint32_t len = 0;
  std::uint16_t window = 0xFFFF;
  std::optional<std::uint16_t> mss = std::nullopt;
  std::optional<std::uint8_t> ws = std::nullopt;
  bool corrupt = false;  // both checksums wrong
};
// The next segment the stack sends.
struct Out {
  std::uint8_t flags;
  std::uint32_t seq;
  std::uint32_t ack;
  std::uint32_t len = 0;
  std::optional<std::uint16_t> mss = std::nullopt;
  std::optional<std::uint8_t> ws = std::nullopt;
};
struct Quiet {};  // nothing more was sent
struct Advance {
  int ms;
};  // time passes; timers run
struct Write {
  std::uint32_t len;
};  // the client writes
struct WriteRefused {
  bool broken;
};                   // the client's write is refused: broken pipe, or the queue is full
struct Shutdown {};  // the client shuts down sending
struct Abort {};     // the client closes with linger 0
struct Read {
  std::uint32_t len;
};                      // the client reads exactly this much
struct ReadEnd {};      // the client reads end-of-stream
struct ReadReset {};    // the client reads the application's reset
struct ReadNothing {};  // the client finds nothing to read yet
struct State {
  TcpFlowState state;
};
struct Gone {};  // the flow has left the table
using Step = std::variant<In, Out, Quiet, Advance, Write, WriteRefused, Shutdown, Abort, Read, ReadEnd, ReadReset,
                          ReadNothing, State, Gone>;

struct TraceCase {
  std::string name;
  std::uint16_t mtu;
  std::vector<Step> steps;
};

class Trace {
 public:
  explicit Trace(std::uint16_t mtu) : stack_(mtu, clock_) {}

  void run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      std::visit([this](const auto& step) { apply(step); }, steps[i]);
      if (::testing::Test::HasFatalFailure()) return;
    }
    apply(Quiet{});
  }

 private:
  void apply(const In& in) {
    std::vector<std::uint8_t> payload(in.len);
    for (std::uint32_t i = 0; i < in.len; ++i) payload[i] = pattern(in.seq - 1 + i, 0x11);
    const TcpSegment segment{kApp, kRemote, kAppIsn + in.seq, isn_ + in.ack, in.flags, payload, in.mss, in.ws};
    base::Bytes datagram = build_tcp_segment(segment);
    // The builder always writes the stack's window; the application's own
    // goes in its place (the checksum is not checked on the way in).
    datagram[20 + 14] = static_cast<std::uint8_t>(in.window >> 8);
    datagram[20 + 15] = static_cast<std::uint8_t>(in.window);
    if (in.corrupt) {
      datagram[10] ^= 0x55;
      datagram[20 + 16] ^= 0x55;
    }
    const auto ip = parse_ipv4(datagram);
    ASSERT_TRUE(ip);
    const auto tcp = parse_tcp(ip->payload);
    ASSERT_TRUE(tcp);
    const TcpFlow* before = stack_.find(FourTuple{kApp, kRemote});
    const bool was_half_open = before && before->state() == TcpFlowState::SynReceived;
    if (auto accepted = stack_.on_segment(*ip, *tcp, sent_)) {
      // Offered only by the ACK of the SYN-ACK.
      EXPECT_TRUE(was_half_open && (in.flags & (kSyn | kAck)) == kAck && in.ack == 1) << "offered before the handshake";
      if (pipe_) old_pipes_.push_back(pipe_);
      pipe_ = accepted->pipe;
      EXPECT_EQ(accepted->application, kApp);
      EXPECT_EQ(accepted->remote, kRemote);
      stack_.start_offer(sent_);
    }
    // A SYN makes a half-open flow, offered only once its handshake completes.
    const TcpFlow* flow = stack_.find(FourTuple{kApp, kRemote});
    if (flow && flow->state() == TcpFlowState::SynReceived) isn_ = flow->isn();
    queue_sent();
  }
  void apply(const Out& expected) {
    ASSERT_FALSE(received_.empty()) << "nothing was sent";
    const base::Bytes datagram = std::move(received_.front());
    received_.pop_front();
    const auto ip = parse_ipv4(datagram);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->source, kRemote.address);
    EXPECT_EQ(ip->destination, kApp.address);
    const auto tcp = parse_tcp(ip->payload);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->source_port, kRemote.port);
    EXPECT_EQ(tcp->destination_port, kApp.port);
    EXPECT_EQ(int{tcp->flags}, int{expected.flags});
    EXPECT_EQ(tcp->sequence - isn_, expected.seq);
    EXPECT_EQ(tcp->acknowledgement - kAppIsn, expected.ack);
    EXPECT_EQ(tcp->window, 0xFFFF);
    ASSERT_EQ(tcp->payload.size(), expected.len);
    for (std::uint32_t i = 0; i < expected.len; ++i)
      ASSERT_EQ(tcp->payload[i], pattern(expected.seq - 1 + i, 0x22)) << "byte " << i;
    EXPECT_EQ(tcp_option_mss(tcp->options), expected.mss);
    EXPECT_EQ(tcp_option_window_scale(tcp->options), expected.ws);
  }
  void apply(const Quiet&) { EXPECT_TRUE(received_.empty()) << received_.size() << " more segments were sent"; }
  void apply(const Advance& advance) {
    clock_.advance(std::chrono::milliseconds(advance.ms));
    stack_.on_timers(sent_);
    queue_sent();
  }
  void apply(const Write& write) {
    std::vector<std::uint8_t> bytes(write.len);
    for (std::uint32_t i = 0; i < write.len; ++i) bytes[i] = pattern(written_ + i, 0x22);
    written_ += write.len;
    const base::ByteSpan parts[] = {bytes};
    ASSERT_EQ(pipe_->write(parts), TcpFlowPipe::WriteResult::Written);
    wake();
  }
  void apply(const WriteRefused& refused) {
    const std::uint8_t byte = 0;
    const base::ByteSpan parts[] = {base::ByteSpan(&byte, 1)};
    EXPECT_EQ(pipe_->write(parts), refused.broken ? TcpFlowPipe::WriteResult::Broken : TcpFlowPipe::WriteResult::Full);
  }
  void apply(const Shutdown&) {
    pipe_->shutdown_send();
    wake();
  }
  void apply(const Abort&) {
    pipe_->abort();
    wake();
  }
  void apply(const Read& read) {
    std::vector<std::uint8_t> buffer(read.len + 1);
    const std::span<std::uint8_t> spans[] = {buffer};
    std::size_t n = 0;
    ASSERT_EQ(pipe_->read(spans, n), TcpFlowPipe::ReadResult::Data);
    ASSERT_EQ(n, read.len);
    for (std::uint32_t i = 0; i < read.len; ++i) ASSERT_EQ(buffer[i], pattern(read_ + i, 0x11)) << "byte " << i;
    read_ += read.len;
  }
  void apply(const ReadEnd&) { EXPECT_EQ(read_result(), TcpFlowPipe::ReadResult::End); }
  void apply(const ReadReset&) { EXPECT_EQ(read_result(), TcpFlowPipe::ReadResult::Reset); }
  void apply(const ReadNothing&) { EXPECT_EQ(read_result(), TcpFlowPipe::ReadResult::Empty); }
  void apply(const State& state) {
    const TcpFlow* flow = stack_.find(FourTuple{kApp, kRemote});
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(to_string(flow->state()), to_string(state.state));
  }
  void apply(const Gone&) { EXPECT_EQ(stack_.find(FourTuple{kApp, kRemote}), nullptr); }

  TcpFlowPipe::ReadResult read_result() {
    std::uint8_t byte = 0;
    const std::span<std::uint8_t> spans[] = {std::span<std::uint8_t>(&byte, 1)};
    std::size_t n = 0;
    return pipe_->read(spans, n);
  }
  void wake() {
    stack_.on_wakeups(sent_);
    queue_sent();
  }
  void queue_sent() {
    for (const Packet& packet : sent_) received_.push_back(*packet);
    sent_.clear();
  }

  base::ManualClock clock_;
  TcpStack stack_;
  std::vector<Packet> sent_;
  std::deque<base::Bytes> received_;
  std::shared_ptr<TcpFlowPipe> pipe_;
  std::vector<std::shared_ptr<TcpFlowPipe>> old_pipes_;
  std::uint32_t isn_ = 0;
  std::uint32_t written_ = 0;
  std::uint32_t read_ = 0;
};

// The handshake every data case starts from: MSS 1460 on MTU 1500, no
// window scaling.
std::vector<Step> connected(std::vector<Step> rest) {
  std::vector<Step> steps = {In{kSyn, 0, 0, 0, 0xFFFF, 1460}, Out{kSyn | kAck, 0, 1, 0, 1460}, In{kAck, 1, 1},
                             State{TcpFlowState::Established}};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

const std::vector<TraceCase> kCases = {
    {"handshake: MSS is the smaller of the offered and the application's",
     1500,
     {In{kSyn, 0, 0, 0, 0xFFFF, 1460}, Out{kSyn | kAck, 0, 1, 0, 1460}, State{TcpFlowState::SynReceived},
      In{kAck, 1, 1}, State{TcpFlowState::Established}}},
    {"handshake: MTU 1400 offers 1360", 1400, {In{kSyn, 0, 0, 0, 0xFFFF, 1460}, Out{kSyn | kAck, 0, 1, 0, 1360}}},
    {"handshake: MTU 500 offers 536", 500, {In{kSyn, 0, 0, 0, 0xFFFF, 1460}, Out{kSyn | kAck, 0, 1, 0, 536}}},
    {"handshake: no MSS option gets the offered one", 1500, {In{kSyn, 0, 0}, Out{kSyn | kAck, 0, 1, 0, 1460}}},
    {"handshake: a shift of 10 is echoed as 8",
     1500,
     {In{kSyn, 0, 0, 0, 0xFFFF, 1460, 10}, Out{kSyn | kAck, 0, 1, 0, 1460, 8}}},
    {"handshake: a shift of 0 is not echoed",
     1500,
     {In{kSyn, 0, 0, 0, 0xFFFF, 1460, 0}, Out{kSyn | kAck, 0, 1, 0, 1460}}},
    {"handshake: an MSS of 0 is raised, not obeyed",
     1500,
     {In{kSyn, 0, 0, 0, 0xFFFF, 0}, Out{kSyn | kAck, 0, 1, 0, 64}, In{kAck, 1, 1}, Write{100}, Out{kAck, 1, 1, 64},
      Out{kAck | kPsh, 65, 1, 36}}},
    {"handshake: other segments move the deadline; it then ends the flow",
     1500,
     {In{kSyn, 0, 0}, Out{kSyn | kAck, 0, 1, 0, 1460}, Advance{9000}, In{kFin, 1, 0}, Advance{9000},
      State{TcpFlowState::SynReceived}, Advance{1000}, Gone{}}},
    {"handshake: an ACK of anything but the SYN-ACK completes nothing",
     1500,
     {In{kSyn, 0, 0}, Out{kSyn | kAck, 0, 1, 0, 1460}, In{kAck, 1, 5}, In{kAck, 1, 0}, State{TcpFlowState::SynReceived},
      In{kAck, 1, 1}, State{TcpFlowState::Established}}},
    {"handshake: the SYN-ACK is never sent again",
     1500,
     {In{kSyn, 0, 0}, Out{kSyn | kAck, 0, 1, 0, 1460}, Advance{5000}, Quiet{}}},
    {"handshake: data on the handshake's ACK is taken",
     1500,
     {In{kSyn, 0, 0}, Out{kSyn | kAck, 0, 1, 0, 1460}, In{kAck | kPsh, 1, 1, 10}, Out{kAck, 1, 11}, Read{10}}},
    {"data in: in order, delivered and acknowledged one by one", 1500,
     connected({In{kAck, 1, 1, 100}, Out{kAck, 1, 101}, In{kAck | kPsh, 101, 1, 50}, Out{kAck, 1, 151}, Read{150},
                ReadNothing{}})},
    {"data in: ahead of a gap, answered with a duplicate ACK and dropped", 1500,
     connected({In{kAck, 101, 1, 100}, Out{kAck, 1, 1}, ReadNothing{}, In{kAck, 1, 1, 100}, Out{kAck, 1, 101},
                In{kAck, 101, 1, 100}, Out{kAck, 1, 201}, Read{200}})},
    {"data in: checksums are not checked on the way in",
     1500,
     {In{kSyn, 0, 0, 0, 0xFFFF, 1460, std::nullopt, true}, Out{kSyn | kAck, 0, 1, 0, 1460},
      In{kAck, 1, 1, 0, 0xFFFF, std::nullopt, std::nullopt, true},
      In{kAck, 1, 1, 10, 0xFFFF, std::nullopt, std::nullopt, true}, Out{kAck, 1, 11}, Read{10}}},
    {"data in: duplicates and overlaps deliver each byte once", 1500,
     connected({In{kAck, 1, 1, 100}, Out{kAck, 1, 101}, In{kAck, 1, 1, 100}, Out{kAck, 1, 101}, In{kAck, 51, 1, 100},
                Out{kAck, 1, 151}, Read{150}})},
    {"data out: 10000 bytes on MSS 1460 are six full segments and 1240, PSH on the last", 1500,
     connected({Write{10000}, Out{kAck, 1, 1, 1460}, Out{kAck, 1461, 1, 1460}, Out{kAck, 2921, 1, 1460},
                Out{kAck, 4381, 1, 1460}, Out{kAck, 5841, 1, 1460}, Out{kAck, 7301, 1, 1460},
                Out{kAck | kPsh, 8761, 1, 1240}})},
    {"data out: chunks are not merged", 1500,
     connected({Write{10}, Out{kAck | kPsh, 1, 1, 10}, Write{20}, Out{kAck | kPsh, 11, 1, 20}})},
    {"data out: a zero window lets one segment through, the next waits for the update",
     1500,
     {In{kSyn, 0, 0, 0, 0xFFFF, 1460}, Out{kSyn | kAck, 0, 1, 0, 1460}, In{kAck, 1, 1, 0, 0}, Write{3000},
      Out{kAck, 1, 1, 1460}, Quiet{}, In{kAck, 1, 1, 0, 0}, Quiet{}, In{kAck, 1, 1461, 0, 0}, Out{kAck, 1461, 1, 1460},
      In{kAck, 1, 1461, 0, 0xFFFF}, Out{kAck | kPsh, 2921, 1, 80}}},
    {"data out: the window bounds bytes in flight",
     1500,
     {In{kSyn, 0, 0, 0, 0xFFFF, 1000}, Out{kSyn | kAck, 0, 1, 0, 1000}, In{kAck, 1, 1, 0, 2500}, Write{5000},
      Out{kAck, 1, 1, 1000}, Out{kAck, 1001, 1, 1000}, Quiet{}, In{kAck, 1, 1001, 0, 2500}, Out{kAck, 2001, 1, 1000},
      In{kAck, 1, 3001, 0, 2500}, Out{kAck, 3001, 1, 1000}, Out{kAck | kPsh, 4001, 1, 1000}}},
    {"loss: the oldest segment is sent again every 300 ms, and only it", 1500,
     connected({Write{2000}, Out{kAck, 1, 1, 1460}, Out{kAck | kPsh, 1461, 1, 540}, Advance{299}, Quiet{}, Advance{1},
                Out{kAck, 1, 1, 1460}, Advance{300}, Out{kAck, 1, 1, 1460}, In{kAck, 1, 1461}, Advance{300},
                Out{kAck | kPsh, 1461, 1, 540}, In{kAck, 1, 2001}, Advance{1000}})},
    {"loss: three duplicate ACKs resend the oldest segment once", 1500,
     connected({Write{3000}, Out{kAck, 1, 1, 1460}, Out{kAck, 1461, 1, 1460}, Out{kAck | kPsh, 2921, 1, 80},
                In{kAck, 1, 1}, In{kAck, 1, 1}, Quiet{}, In{kAck, 1, 1}, Out{kAck, 1, 1, 1460}, In{kAck, 1, 1},
                In{kAck, 1, 1}, Quiet{}, In{kAck, 1, 1}, Out{kAck, 1, 1, 1460}})},
    {"loss: an ACK beyond what was sent changes only the window", 1500,
     connected(
         {Write{100}, Out{kAck | kPsh, 1, 1, 100}, In{kAck, 1, 5000}, Advance{300}, Out{kAck | kPsh, 1, 1, 100}})},
    {"fin: the application's FIN ends the client's reads after the data", 1500,
     connected({In{kAck | kFin, 1, 1, 10}, Out{kAck, 1, 11}, Out{kAck, 1, 12}, State{TcpFlowState::Closing}, Read{10},
                ReadEnd{}})},
    {"fin: a FIN beyond a gap is not taken", 1500,
     connected({In{kAck | kFin, 11, 1}, Out{kAck, 1, 1}, ReadNothing{}, State{TcpFlowState::Established}})},
    {"fin: the client's FIN follows its data and is sent again until acknowledged", 1500,
     connected({Write{100}, Shutdown{}, Out{kAck | kPsh, 1, 1, 100}, Out{kFin | kAck, 101, 1}, WriteRefused{true},
                In{kAck, 1, 101}, Advance{300}, Out{kFin | kAck, 101, 1}, In{kAck, 1, 102},
                State{TcpFlowState::Closing}, In{kFin | kAck, 1, 102}, Out{kAck, 102, 2},
                State{TcpFlowState::Lingering}, ReadEnd{}, Advance{199}, State{TcpFlowState::Lingering}, Advance{1},
                Gone{}})},
    {"fin: both at once", 1500,
     connected({Shutdown{}, Out{kFin | kAck, 1, 1}, In{kFin | kAck, 1, 1}, Out{kAck, 2, 2},
                State{TcpFlowState::Closing}, In{kAck, 2, 2}, State{TcpFlowState::Lingering}, Advance{200}, Gone{}})},
    // The application half-closes first and waits for a long answer; one
    // segment of it is lost once. ACKs, the window and retransmission go on
    // until everything is acknowledged.
    {"fin: half-closed application gets the whole answer despite a loss",
     1500,
     {In{kSyn, 0, 0, 0, 0xFFFF, 1460}, Out{kSyn | kAck, 0, 1, 0, 1460}, In{kAck, 1, 1, 0, 2920},
      In{kAck | kPsh | kFin, 1, 1, 20, 2920}, Out{kAck, 1, 21}, Out{kAck, 1, 22}, Read{20}, ReadEnd{},
      State{TcpFlowState::Closing}, Write{5000}, Out{kAck, 1, 22, 1460}, Out{kAck, 1461, 22, 1460}, Quiet{},
      // the first is lost: duplicate ACKs, then the timer
      In{kAck, 22, 1, 0, 2920}, In{kAck, 22, 1, 0, 2920}, In{kAck, 22, 1, 0, 2920}, Out{kAck, 1, 22, 1460},
      In{kAck, 22, 2921, 0, 2920}, Out{kAck, 2921, 22, 1460}, Out{kAck | kPsh, 4381, 22, 620}, Shutdown{},
      Out{kFin | kAck, 5001, 22}, State{TcpFlowState::Closing},
      // the timer resends what is still unacknowledged after both FINs
      Advance{300}, Out{kAck, 2921, 22, 1460}, In{kAck, 22, 5002}, State{TcpFlowState::Lingering}, Advance{200},
      Gone{}}},
    {"fin: a retransmitted FIN from the application is only acknowledged", 1500,
     connected({In{kFin | kAck, 1, 1}, Out{kAck, 1, 2}, In{kFin | kAck, 1, 1}, Out{kAck, 1, 2}, ReadEnd{}})},
    {"rst: during the handshake ends the flow with a reset",
     1500,
     {In{kSyn, 0, 0}, Out{kSyn | kAck, 0, 1, 0, 1460}, In{kRst, 1, 0}, Gone{}}},
    {"rst: established ends both directions, the client reads a reset after the data, no answer", 1500,
     connected({In{kAck, 1, 1, 10}, Out{kAck, 1, 11}, In{kRst | kAck, 11, 1}, Gone{}, Read{10}, ReadReset{},
                WriteRefused{true}, Advance{1000}})},
    {"rst: while closing", 1500, connected({Shutdown{}, Out{kFin | kAck, 1, 1}, In{kRst, 1, 1}, Gone{}, ReadReset{}})},
    {"rst: after the application's FIN still reads as a reset", 1500,
     connected({In{kFin | kAck, 1, 1}, Out{kAck, 1, 2}, In{kRst, 2, 1}, Gone{}, ReadReset{}, WriteRefused{true}})},
    {"rst: the client's abort resets the application", 1500,
     connected({Write{100}, Out{kAck | kPsh, 1, 1, 100}, Abort{}, Out{kRst | kAck, 101, 1}, Gone{}})},
    {"rst: an abort right after the handshake resets too",
     1500,
     {In{kSyn, 0, 0}, Out{kSyn | kAck, 0, 1, 0, 1460}, In{kAck, 1, 1}, Abort{}, Out{kRst | kAck, 1, 1}, Gone{}}},
    {"new SYN on a live four-tuple: the old flow ends, a fresh one answers", 1500,
     connected({Write{10}, Out{kAck | kPsh, 1, 1, 10}, In{kSyn, 0, 0, 0, 0xFFFF, 1000}, Out{kSyn | kAck, 0, 1, 0, 1000},
                State{TcpFlowState::SynReceived}})},
    {"unknown four-tuple: segments are dropped without an answer",
     1500,
     {In{kAck, 1, 1, 100}, In{kFin | kAck, 1, 1}, In{kRst, 1, 1}, Gone{}}},
    {"segments after the flow is released are dropped", 1500,
     connected({Shutdown{}, Out{kFin | kAck, 1, 1}, In{kFin | kAck, 1, 2}, Out{kAck, 2, 2}, Advance{200}, Gone{},
                In{kAck, 2, 2, 10}})},
};

class TcpTraceTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TcpTraceTest, Runs) {
  Trace trace(GetParam().mtu);
  trace.run(GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Traces, TcpTraceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TraceCase>& param) {
                           std::string name;
                           for (char c : param.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return std::to_string(param.index) + "_" + name.substr(0, 40);
                         });

}  // namespace
}  // namespace vorn::tun
