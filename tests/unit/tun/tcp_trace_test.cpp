// The userspace TCP termination, read as packet traces: each case is a list
// of steps (a segment from the application, the segment expected back, the
// client's reads and writes, time passing), run against the stack with a
// manual clock. Sequence numbers are relative: the application's to its
// ISN, the stack's to the ISN of the SYN-ACK.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
// The one address pair of a trace. Segments are built from kApp to kRemote, replies must run the
// other way, and this pair is the four-tuple every flow lookup uses, so a trace has one flow in
// view at a time.
const Ipv4Endpoint kApp{0x0A070002, 40000};   // 10.7.0.2
const Ipv4Endpoint kRemote{0xC6120005, 443};  // 198.18.0.5

// The byte at stream offset i of either direction: whatever was lost or
// reordered, a wrong offset shows.
std::uint8_t pattern(std::uint32_t offset, std::uint8_t salt) { return static_cast<std::uint8_t>(offset * 7 + salt); }

// A SACK block, relative as the sequence numbers are.
struct Block {
  // First byte held. In an Out it is relative to the application's ISN, since the stack reports
  // data it received; in an In it is relative to the stack's ISN.
  std::uint32_t start;
  // One past the last byte held: {1461, 2921} covers 1460 bytes, and a block starting at 2921
  // touches it without overlapping.
  std::uint32_t end;
};
// Which checksum of a finished datagram to spoil. The two take different paths: a bad IP header
// has to end at parse_ipv4, while a bad TCP checksum alone still parses and reaches the stack,
// which must then ignore the segment. With both spoiled, the IP header decides.
enum Corrupt : std::uint8_t { kIntact, kTcpChecksum, kIpChecksum, kBothChecksums };
// A segment from the application.
struct In {
  // Sent exactly as given; nothing is added, so a data segment has to name kAck itself.
  std::uint8_t flags;
  // 0 is the SYN and 1 the first data byte. The payload is generated from stream offset seq - 1,
  // so a segment with data needs a seq of at least 1.
  std::uint32_t seq;
  // Written into the header whether or not kAck is set. 1 acknowledges the SYN-ACK alone, and n +
  // 1 the first n bytes of the client's data.
  std::uint32_t ack = 0;
  std::uint32_t len = 0;
  // The raw header field, without any shift applied here. The default is as wide as the field
  // goes, so a case that depends on the application's window must set it on each of its segments:
  // leaving it out on a later one reads as a window update.
  std::uint16_t window = 0xFFFF;
  // nullopt leaves the option out, which is not the same as 0: a SYN without the option is
  // accepted, one carrying an MSS of 0 is reset.
  std::optional<std::uint16_t> mss = std::nullopt;
  // nullopt leaves the option out; 0 sends it with a shift of 0.
  std::optional<std::uint8_t> ws = std::nullopt;
  bool sack_ok = false;  // SACK-permitted, on a SYN
  // Ranges of the stack's data the application claims to hold above its ack, put into the option
  // in the order listed.
  std::vector<Block> sack = {};
  // Applied after the segment is built with good checksums, so the damaged checksum is the one
  // thing wrong with it.
  Corrupt corrupt = kIntact;
};
// In-order data from the application, `len` bytes in segments of
// `segment`, each answered as it may be; what is sent back is dropped.
struct InRun {
  // Relative number of the first byte; the pieces follow each other from there without gaps.
  std::uint32_t seq;
  // Need not be a multiple of segment, as the last piece is cut short: 65499 bytes go as 44
  // segments of 1460 and one of 1259.
  std::uint32_t len;
  // Must not be 0: it is the loop's step, and a run with a length would not end.
  std::uint32_t segment = 1460;
};
// The next segment the stack sends.
struct Out {
  // Compared whole, not as a mask, so an unexpected or missing PSH fails the step.
  std::uint8_t flags;
  // Relative to the ISN of the latest half-open flow. A SYN refused with a reset makes no such
  // flow, so in those cases isn_ is still 0 and the reset's sequence must be 0 on the wire.
  std::uint32_t seq;
  // The next byte the stack expects of the application. A FIN takes one number as well: after 10
  // bytes and a FIN it is 12.
  std::uint32_t ack;
  // Data bytes only. A FIN on the segment is not counted: one at 4381 with 620 bytes has its FIN
  // at 5001.
  std::uint32_t len = 0;
  // nullopt demands that the option be absent, so every segment after the SYN-ACK is also checked
  // for carrying no MSS; ws works the same way.
  std::optional<std::uint16_t> mss = std::nullopt;
  std::optional<std::uint8_t> ws = std::nullopt;
  // The raw header field. The default is the widest value it can hold, so a case spells the window
  // out where it has shrunk, or is 0 on a reset.
  std::uint16_t window = 0xFFFF;
  bool sack_ok = false;
  // Compared block by block in wire order, which is what pins the rule that the newest piece comes
  // first. An empty list demands that there be no blocks.
  std::vector<Block> sack = {};
};
// Takes nothing from the queue. A trace ends with one implicitly; written between steps, it shows
// that the segment after it was caused by the next step and not by an earlier one.
struct Quiet {};  // nothing more was sent
// The clock jumps by the whole amount and the timers then run once. A deadline is therefore pinned
// by a pair of steps: Advance{19}, Quiet{}, Advance{1} proves an ACK due at 20 ms, where
// Advance{20} alone would also pass for one sent too early.
struct Advance {
  int ms;
};  // time passes; timers run
// The pipe must accept all of it, and the segments it causes are then listed as Outs.
struct Write {
  std::uint32_t len;
};  // the client writes
// Tries a single byte and expects it not to be taken, so the offset of the next Write does not
// move.
struct WriteRefused {
  bool broken;
};                   // the client's write is refused: broken pipe, or the queue is full
struct Shutdown {};  // the client shuts down sending
struct Abort {};     // the client closes with linger 0
// Fails both when fewer bytes are waiting and when more are. Use ReadPart to leave some behind.
struct Read {
  std::uint32_t len;
};  // the client reads exactly this much, all there was
// Fails when fewer bytes are waiting, but does not notice what is left over.
struct ReadPart {
  std::uint32_t len;
};                      // the client reads this much of what there is
// This and the next two steps tell apart the three ways a read can return no data. They must
// follow a Read that emptied the pipe, because a byte still waiting would be returned as data
// instead.
struct ReadEnd {};      // the client reads end-of-stream
struct ReadReset {};    // the client reads the application's reset
struct ReadNothing {};  // the client finds nothing to read yet
// Requires the flow to be in the table still; Gone is its opposite.
struct State {
  TcpFlowState state;
};
// Looks at the stack's table alone. The client's end lives on in the trace, so Read and ReadReset
// may follow it, as in the cases where a reset arrives behind unread data.
struct Gone {};  // the flow has left the table
using Step = std::variant<In, InRun, Out, Quiet, Advance, Write, WriteRefused, Shutdown, Abort, Read, ReadPart, ReadEnd,
                          ReadReset, ReadNothing, State, Gone>;

// One trace and the stack it runs on. Each case gets a Trace of its own, so cases can be reordered
// or run singly.
struct TraceCase {
  // Becomes part of the test's name: its first 40 characters, with anything but letters and digits
  // turned into underscores.
  std::string name;
  // Handed to the stack. The MSS offered follows from it, less 40 bytes of IPv4 and TCP headers:
  // 1500 gives 1460 and 1400 gives 1360, while 500 would give 460 and is held at 536.
  std::uint16_t mtu;
  std::vector<Step> steps;
};

// Plays one trace on one thread. In and Advance drive the stack directly; client steps act on the
// pipe and then wake the stack. Either way the replies are gathered in sent_ and moved to
// received_, where Out takes them one at a time in the order sent. A client step needs a completed
// handshake before it, because pipe_ is null until then.
class Trace {
 public:
  // The stack gets the manual clock, so for it time passes only when an Advance step moves that
  // clock.
  explicit Trace(std::uint16_t mtu) : stack_(mtu, clock_) {}

  // Applies the steps strictly in order and stops at the first fatal failure, since the steps
  // after it would be checked against a trace already out of step.
  void run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Numbers the step in a failure message, from 0. In a case built with connected() the
      // handshake takes steps 0 to 3, so the case's own first step is reported as step 4.
      SCOPED_TRACE("step " + std::to_string(i));
      // The overload of apply is picked by the step's type. A new kind of step in the variant does
      // not compile until it has an apply of its own.
      std::visit([this](const auto& step) { apply(step); }, steps[i]);
      // An ASSERT inside apply returns from that apply alone, so the loop has to ask. A failed
      // EXPECT does not stop the trace.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Makes every trace account for all that was sent: a case that forgets the stack's last reply
    // fails here, even if it lists no Quiet of its own.
    apply(Quiet{});
  }

 private:
  // Sends one segment the way a device would hand it over: built as a full datagram, parsed again,
  // given to the stack. It then takes the client's end of a flow that has just been offered, and
  // learns the stack's ISN from a half-open one.
  void apply(const In& in) {
    std::vector<std::uint8_t> payload(in.len);
    // The bytes depend on their place in the stream, not on the segment: 100 bytes at seq 51 carry
    // offsets 50 to 149, the same values any overlapping copy has there. The salt differs from the
    // one for the client's data, so the two directions cannot be mistaken for each other.
    for (std::uint32_t i = 0; i < in.len; ++i) payload[i] = pattern(in.seq - 1 + i, 0x11);
    std::vector<SackBlock> blocks;
    // The application acknowledges the stack's data, so the edges count from the stack's ISN,
    // unlike those checked in an Out.
    for (const Block& b : in.sack) blocks.push_back({isn_ + b.start, isn_ + b.end});
    // The sums wrap modulo 2^32 as sequence numbers do, so any ISN the stack picks will work.
    // Before the first SYN-ACK isn_ is 0.
    base::Bytes datagram = build_tcp_segment({.from = kApp,
                                              .to = kRemote,
                                              .sequence = kAppIsn + in.seq,
                                              .acknowledgement = isn_ + in.ack,
                                              .flags = in.flags,
                                              .payload = payload,
                                              .mss = in.mss,
                                              .window_scale = in.ws,
                                              .window = in.window,
                                              .sack_permitted = in.sack_ok,
                                              .sack = blocks});
    // Offset 10 is the first byte of the IPv4 header checksum. XOR with a non-zero value is
    // certain to change it.
    if (in.corrupt == kIpChecksum || in.corrupt == kBothChecksums) datagram[10] ^= 0x55;
    // The TCP checksum is 16 bytes into the TCP header, which starts after a 20-byte IPv4 header.
    // The index holds only while build_tcp_segment writes no IP options.
    if (in.corrupt == kTcpChecksum || in.corrupt == kBothChecksums) datagram[20 + 16] ^= 0x55;
    const auto ip = parse_ipv4(datagram);
    // A host drops a datagram whose header fails its checksum.
    if (!ip) {
      // Only a header spoiled on purpose may be refused; an intact one failing to parse is an
      // error. Returning here leaves the stack untouched, so the Quiet that follows finds nothing
      // sent.
      ASSERT_TRUE(in.corrupt == kIpChecksum || in.corrupt == kBothChecksums);
      return;
    }
    const auto tcp = parse_tcp(ip->payload);
    // Holds for a spoiled TCP checksum too: the parser has to let it through, so that dropping it
    // is left to on_segment.
    ASSERT_TRUE(tcp);
    // Looked up before the segment goes in, because on_segment can move the flow to another state
    // or remove it. Only the bool below is used after that call.
    const TcpFlow* before = stack_.find(FourTuple{kApp, kRemote});
    const bool was_half_open = before && before->state() == TcpFlowState::SynReceived;
    // A result means that a connection is ready for the client. That may happen only if the flow
    // was half-open and this segment acknowledges exactly the SYN-ACK, relative number 1; SYN is
    // in the mask so that a SYN|ACK does not count.
    if (auto accepted = stack_.on_segment(*ip, *tcp, sent_)) {
      // Offered only by the ACK of the SYN-ACK.
      EXPECT_TRUE(was_half_open && (in.flags & (kSyn | kAck)) == kAck && in.ack == 1) << "offered before the handshake";
      // Keeps the earlier flow's pipe to the end of the trace; otherwise the assignment below
      // could drop its last reference and destroy it midway.
      if (pipe_) old_pipes_.push_back(pipe_);
      // From here on the client's steps act on this flow.
      pipe_ = accepted->pipe;
      // The ends are named from the application's side: it is the source of the segments, and the
      // remote is the address it tried to reach.
      EXPECT_EQ(accepted->application, kApp);
      EXPECT_EQ(accepted->remote, kRemote);
      // Called after on_segment with the same list, so whatever it sends queues behind the replies
      // to the segment itself.
      stack_.start_offer(sent_);
    }
    // A SYN makes a half-open flow, offered only once its handshake completes.
    const TcpFlow* flow = stack_.find(FourTuple{kApp, kRemote});
    // The flow is looked up afresh, as on_segment may have replaced it. The ISN is read while the
    // flow is half-open, so a repeated SYN that starts a new flow brings its new ISN in before the
    // next Out is compared. Later states leave the value alone, and it still serves once the flow
    // is gone.
    if (flow && flow->state() == TcpFlowState::SynReceived) isn_ = flow->isn();
    queue_sent();
  }
  // Takes the oldest reply not yet matched and compares all of it. Options, window and payload are
  // checked on every segment, so a case need not mention what keeps its default.
  void apply(const Out& expected) {
    // Fatal, because front() on an empty deque is undefined.
    ASSERT_FALSE(received_.empty()) << "nothing was sent";
    // Moved out before the pop destroys the element; ip and tcp below are parsed from this local.
    const base::Bytes datagram = std::move(received_.front());
    received_.pop_front();
    const auto ip = parse_ipv4(datagram);
    ASSERT_TRUE(ip);
    // The stack answers in the remote's name, so source and destination are swapped compared with
    // an In.
    EXPECT_EQ(ip->source, kRemote.address);
    EXPECT_EQ(ip->destination, kApp.address);
    const auto tcp = parse_tcp(ip->payload);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->source_port, kRemote.port);
    EXPECT_EQ(tcp->destination_port, kApp.port);
    // Widened to int so that a failure prints numbers; gtest would print a uint8_t as a character.
    EXPECT_EQ(int{tcp->flags}, int{expected.flags});
    // Unsigned subtraction undoes a wrap: with an ISN of 0xFFFFFFFF the first data byte has
    // sequence 0 on the wire, and 0 - 0xFFFFFFFF is 1.
    EXPECT_EQ(tcp->sequence - isn_, expected.seq);
    EXPECT_EQ(tcp->acknowledgement - kAppIsn, expected.ack);
    EXPECT_EQ(tcp->window, expected.window);
    // Fatal, because the loop below indexes the payload up to the expected length.
    ASSERT_EQ(tcp->payload.size(), expected.len);
    // Sequence 1461 must start with the byte at offset 1460. A retransmission is held to the same
    // values as the first sending, so data resent from the wrong place fails here.
    for (std::uint32_t i = 0; i < expected.len; ++i)
      ASSERT_EQ(tcp->payload[i], pattern(expected.seq - 1 + i, 0x22)) << "byte " << i;
    // Compares optionals: an absent option equals only nullopt, and one present with the value 0
    // does not.
    EXPECT_EQ(tcp_option_mss(tcp->options), expected.mss);
    EXPECT_EQ(tcp_option_window_scale(tcp->options), expected.ws);
    EXPECT_EQ(tcp_option_sack_permitted(tcp->options), expected.sack_ok);
    std::array<SackBlock, kMaxSackBlocks> blocks{};
    // Fills the array and returns how many blocks the option held; the entries past n are not
    // looked at.
    const std::size_t n = tcp_option_sack(tcp->options, blocks);
    // Fatal, because the loop below indexes the expected list by n.
    ASSERT_EQ(n, expected.sack.size()) << "SACK blocks";
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(blocks[i].start - kAppIsn, expected.sack[i].start) << "block " << i;
      EXPECT_EQ(blocks[i].end - kAppIsn, expected.sack[i].end) << "block " << i;
    }
  }
  // Fills the stack quickly where the single replies do not matter. Each piece acknowledges just
  // the SYN-ACK (ack 1), so it suits a trace in which the client has sent nothing yet.
  void apply(const InRun& run) {
    for (std::uint32_t at = 0; at < run.len; at += run.segment) {
      apply(In{.flags = kAck, .seq = run.seq + at, .ack = 1, .len = std::min(run.segment, run.len - at)});
      // Drops what has been sent up to now. An ACK still being delayed after the last piece is not
      // covered and shows up in a later step, such as the Advance{20} of the window case.
      received_.clear();
    }
  }
  // Not fatal: the surplus stays queued, so the next Out is compared with it and is likely to fail
  // as well.
  void apply(const Quiet&) { EXPECT_TRUE(received_.empty()) << received_.size() << " more segments were sent"; }
  void apply(const Advance& advance) {
    // The clock has to move first, because on_timers judges its deadlines by it.
    clock_.advance(std::chrono::milliseconds(advance.ms));
    stack_.on_timers(sent_);
    queue_sent();
  }
  // The offset runs on across writes, so a write made after 10 bytes were sent starts at offset 10
  // and leaves at relative sequence 11.
  void apply(const Write& write) {
    std::vector<std::uint8_t> bytes(write.len);
    for (std::uint32_t i = 0; i < write.len; ++i) bytes[i] = pattern(written_ + i, 0x22);
    written_ += write.len;
    const base::ByteSpan parts[] = {bytes};
    // Anything but Written ends the trace, as written_ has already been moved on.
    ASSERT_EQ(pipe_->write(parts), TcpFlowPipe::WriteResult::Written);
    // Writing to the pipe yields no segments by itself; they are made when the stack handles its
    // wakeups.
    wake();
  }
  void apply(const WriteRefused& refused) {
    // The value does not matter, since the byte must not get into the stream.
    const std::uint8_t byte = 0;
    const base::ByteSpan parts[] = {base::ByteSpan(&byte, 1)};
    EXPECT_EQ(pipe_->write(parts), refused.broken ? TcpFlowPipe::WriteResult::Broken : TcpFlowPipe::WriteResult::Full);
  }
  void apply(const Shutdown&) {
    pipe_->shutdown_send();
    // The FIN is sent from here, after whatever the client wrote before it.
    wake();
  }
  void apply(const Abort&) {
    pipe_->abort();
    // The reset to the application comes out of this call.
    wake();
  }
  void apply(const Read& read) {
    // One byte more than expected: if the pipe holds more than read.len, n comes back larger and
    // the check below fails. With a buffer of the exact size, leftover data would pass unnoticed.
    std::vector<std::uint8_t> buffer(read.len + 1);
    const std::span<std::uint8_t> spans[] = {buffer};
    std::size_t n = 0;
    // Fatal, because without data neither n nor the buffer is worth checking.
    ASSERT_EQ(pipe_->read(spans, n), TcpFlowPipe::ReadResult::Data);
    ASSERT_EQ(n, read.len);
    // Checked against the offset in the whole stream, so a byte lost or delivered twice in an
    // earlier read shows here.
    for (std::uint32_t i = 0; i < read.len; ++i) ASSERT_EQ(buffer[i], pattern(read_ + i, 0x11)) << "byte " << i;
    read_ += read.len;
    wake();  // a read may reopen the window
  }
  void apply(const ReadPart& read) {
    // Exactly the size asked for, so what remains stays in the pipe for a later step.
    std::vector<std::uint8_t> buffer(read.len);
    const std::span<std::uint8_t> spans[] = {buffer};
    std::size_t n = 0;
    ASSERT_EQ(pipe_->read(spans, n), TcpFlowPipe::ReadResult::Data);
    ASSERT_EQ(n, read.len);
    for (std::uint32_t i = 0; i < read.len; ++i) ASSERT_EQ(buffer[i], pattern(read_ + i, 0x11)) << "byte " << i;
    read_ += read.len;
    // The window updates come from here. In the window case 261175 bytes are held of 262144, which
    // leaves room for 969. Reading 400 makes 1369, less than an MSS, and nothing is sent; 100 more
    // make 1469, and that is announced. At 2469 it stays quiet again, and at 3469, more than twice
    // 1469, the next update goes out.
    wake();
  }
  void apply(const ReadEnd&) { EXPECT_EQ(read_result(), TcpFlowPipe::ReadResult::End); }
  void apply(const ReadReset&) { EXPECT_EQ(read_result(), TcpFlowPipe::ReadResult::Reset); }
  void apply(const ReadNothing&) { EXPECT_EQ(read_result(), TcpFlowPipe::ReadResult::Empty); }
  void apply(const State& state) {
    const TcpFlow* flow = stack_.find(FourTuple{kApp, kRemote});
    // Fatal, because the flow is dereferenced next.
    ASSERT_NE(flow, nullptr);
    // Compared as text so that a failure names both states.
    EXPECT_EQ(to_string(flow->state()), to_string(state.state));
  }
  void apply(const Gone&) { EXPECT_EQ(stack_.find(FourTuple{kApp, kRemote}), nullptr); }

  // Reads into a single byte and returns just the outcome. A byte found here would be consumed
  // without read_ moving on, but the calling step fails in that case anyway.
  TcpFlowPipe::ReadResult read_result() {
    std::uint8_t byte = 0;
    const std::span<std::uint8_t> spans[] = {std::span<std::uint8_t>(&byte, 1)};
    std::size_t n = 0;
    return pipe_->read(spans, n);
  }
  // Lets the stack act on what the client did to the pipe, on this same thread, and queues the
  // outcome. Each client step that can cause a segment ends with it.
  void wake() {
    stack_.on_wakeups(sent_);
    queue_sent();
  }
  void queue_sent() {
    // Copies the datagrams, so received_ does not depend on the packets the stack produced.
    for (const platform::TunPacket& packet : sent_) received_.push_back(*packet);
    // Without this the next step would queue the same packets a second time.
    sent_.clear();
  }

  // Declared before stack_, which is constructed with it: members are built in this order and
  // destroyed in reverse, so the clock outlasts the stack.
  base::ManualClock clock_;
  TcpStack stack_;
  // Output of the current step, handed to each call into the stack and emptied by queue_sent.
  std::vector<platform::TunPacket> sent_;
  // Sent but not yet matched by an Out, oldest first. It carries over from step to step, which is
  // why several replies to one step can be listed one after another.
  std::deque<base::Bytes> received_;
  // The client's end of the flow last offered; null until a handshake completes. Shared ownership
  // keeps it readable after the stack has released the flow.
  std::shared_ptr<TcpFlowPipe> pipe_;
  std::vector<std::shared_ptr<TcpFlowPipe>> old_pipes_;
  // ISN of the latest half-open flow, the base for all relative numbers of the stack's direction;
  // 0 until there has been one.
  std::uint32_t isn_ = 0;
  // Bytes the client has written, and so the offset of its next one.
  std::uint32_t written_ = 0;
  // Bytes the client has read and checked, and so the offset expected next.
  std::uint32_t read_ = 0;
};

// The handshake every data case starts from: MSS 1460 on MTU 1500, no
// window scaling.
std::vector<Step> connected(std::vector<Step> rest) {
  // Leaves both sides at relative sequence 1 with nothing in flight. No time passes between SYN
  // and ACK, so the measured round trip is 0, and SACK is not negotiated. A case that needs SACK,
  // another window or a real round trip writes out its own handshake.
  std::vector<Step> steps = {In{.flags = kSyn, .seq = 0, .mss = 1460},
                             Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
                             In{.flags = kAck, .seq = 1, .ack = 1}, State{TcpFlowState::Established}};
  // The case's steps run on the same stack and clock, straight after the handshake.
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// Each entry is a name, an MTU and the steps. An Out stands after the step that causes it, and
// every segment must be listed. The numbers can be checked by hand: with an MSS of 1000 and a
// window of 2500, two segments go out, since a third would put 3000 bytes in flight; an ACK of
// 1001 leaves 1000 in flight and lets one more through. Moving a time or a length in one step
// usually shifts the sequence numbers or deadlines of those after it.
const std::vector<TraceCase> kCases = {
    {"handshake: MSS is the smaller of the offered and the application's",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      State{TcpFlowState::SynReceived}, In{.flags = kAck, .seq = 1, .ack = 1}, State{TcpFlowState::Established}}},
    {"handshake: MTU 1400 offers 1360",
     1400,
     {In{.flags = kSyn, .seq = 0, .mss = 1460}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1360}}},
    {"handshake: MTU 500 offers 536",
     500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 536}}},
    {"handshake: no MSS option gets the offered one, and segments of 536 (RFC 9293's default)",
     1500,
     {In{.flags = kSyn, .seq = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kAck, .seq = 1, .ack = 1}, Write{1000}, Out{.flags = kAck, .seq = 1, .ack = 1, .len = 536},
      Out{.flags = kAck | kPsh, .seq = 537, .ack = 1, .len = 464}}},
    {"handshake: SACK is offered back only to an application that offered it",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460, .sack_ok = true},
      Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460, .sack_ok = true}}},
    {"handshake: a shift of 10 is echoed as 8",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460, .ws = 10},
      Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460, .ws = 8}}},
    {"handshake: a shift of 0 is not echoed",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460, .ws = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460}}},
    {"handshake: an MSS below 64 is refused with a reset",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 63}, Out{.flags = kRst | kAck, .seq = 0, .ack = 1, .window = 0}, Gone{},
      In{.flags = kSyn, .seq = 0, .mss = 0}, Out{.flags = kRst | kAck, .seq = 0, .ack = 1, .window = 0}, Gone{}}},
    {"handshake: an MSS of 64 is obeyed",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 64}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 64},
      In{.flags = kAck, .seq = 1, .ack = 1}, Write{100}, Out{.flags = kAck, .seq = 1, .ack = 1, .len = 64},
      Out{.flags = kAck | kPsh, .seq = 65, .ack = 1, .len = 36}}},
    {"handshake: a retransmitted SYN starts afresh; an ACK of anything but the SYN-ACK does not complete it",
     1500,
     {In{.flags = kSyn, .seq = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kAck, .seq = 1, .ack = 7}, State{TcpFlowState::SynReceived}, In{.flags = kSyn, .seq = 0},
      Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460}, In{.flags = kAck, .seq = 1, .ack = 1},
      State{TcpFlowState::Established}}},
    {"handshake: other segments move the deadline; it then ends the flow",
     1500,
     {In{.flags = kSyn, .seq = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460}, Advance{9000},
      In{.flags = kFin, .seq = 1}, Advance{9000}, State{TcpFlowState::SynReceived}, Advance{1000}, Gone{}}},
    {"handshake: an ACK of anything but the SYN-ACK completes nothing",
     1500,
     {In{.flags = kSyn, .seq = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kAck, .seq = 1, .ack = 5}, In{.flags = kAck, .seq = 1, .ack = 0}, State{TcpFlowState::SynReceived},
      In{.flags = kAck, .seq = 1, .ack = 1}, State{TcpFlowState::Established}}},
    {"handshake: the SYN-ACK is never sent again",
     1500,
     {In{.flags = kSyn, .seq = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460}, Advance{5000}, Quiet{}}},
    {"handshake: data on the handshake's ACK is taken",
     1500,
     {In{.flags = kSyn, .seq = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 10}, Out{.flags = kAck, .seq = 1, .ack = 11}, Read{10}}},
    {"data in: in order, delivered and acknowledged one by one", 1500,
     connected({In{.flags = kAck, .seq = 1, .ack = 1, .len = 100}, Out{.flags = kAck, .seq = 1, .ack = 101},
                In{.flags = kAck | kPsh, .seq = 101, .ack = 1, .len = 50}, Out{.flags = kAck, .seq = 1, .ack = 151},
                Read{150}, ReadNothing{}})},
    {"data in: ahead of a gap, answered at once, kept, and delivered when the gap fills", 1500,
     connected({In{.flags = kAck, .seq = 101, .ack = 1, .len = 100}, Out{.flags = kAck, .seq = 1, .ack = 1},
                ReadNothing{}, In{.flags = kAck, .seq = 1, .ack = 1, .len = 100},
                Out{.flags = kAck, .seq = 1, .ack = 201}, Read{200},
                In{.flags = kAck, .seq = 101, .ack = 1, .len = 100}, Out{.flags = kAck, .seq = 1, .ack = 201},
                ReadNothing{}})},
    {"data in: held pieces are named in SACK blocks, the newest first, and merge",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460, .sack_ok = true},
      Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460, .sack_ok = true},
      In{.flags = kAck, .seq = 1, .ack = 1}, In{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 1, .ack = 1, .sack = {{1461, 2921}}},
      In{.flags = kAck, .seq = 5841, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 1, .ack = 1, .sack = {{5841, 7301}, {1461, 2921}}},
      In{.flags = kAck, .seq = 2921, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 1, .ack = 1, .sack = {{1461, 4381}, {5841, 7301}}},
      // an overlapping copy adds nothing but is acknowledged
      In{.flags = kAck, .seq = 2001, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 1, .ack = 1, .sack = {{1461, 4381}, {5841, 7301}}},
      In{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 1, .ack = 4381, .sack = {{5841, 7301}}},
      In{.flags = kAck, .seq = 4381, .ack = 1, .len = 1460}, Out{.flags = kAck, .seq = 1, .ack = 7301}, Read{7300}}},
    {"data in: nothing is taken beyond the edge offered", 1500,
     connected({In{.flags = kAck, .seq = 65536, .ack = 1, .len = 100}, Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kAck, .seq = 65500, .ack = 1, .len = 100}, Out{.flags = kAck, .seq = 1, .ack = 1},
                InRun{.seq = 1, .len = 65499}, In{.flags = kAck, .seq = 65500, .ack = 1, .len = 36},
                Out{.flags = kAck, .seq = 1, .ack = 65536, .window = 65535}, ReadPart{65535}})},
    {"data in: a corrupted segment is dropped as a host drops it",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460, .corrupt = kTcpChecksum}, Quiet{}, Gone{},
      In{.flags = kSyn, .seq = 0, .mss = 1460, .corrupt = kIpChecksum}, Quiet{}, Gone{},
      In{.flags = kSyn, .seq = 0, .mss = 1460}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kAck, .seq = 1, .ack = 1, .corrupt = kBothChecksums}, State{TcpFlowState::SynReceived},
      In{.flags = kAck, .seq = 1, .ack = 1}, In{.flags = kAck, .seq = 1, .ack = 1, .len = 10, .corrupt = kTcpChecksum},
      Quiet{}, ReadNothing{}, In{.flags = kRst, .seq = 1, .corrupt = kTcpChecksum}, State{TcpFlowState::Established},
      In{.flags = kAck, .seq = 1, .ack = 1, .len = 10}, Out{.flags = kAck, .seq = 1, .ack = 11}, Read{10}}},
    {"data in: two full segments are acknowledged together, a lone one after 20 ms, a short one at once", 1500,
     connected({In{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, Quiet{},
                In{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460}, Out{.flags = kAck, .seq = 1, .ack = 2921},
                In{.flags = kAck, .seq = 2921, .ack = 1, .len = 1460}, Advance{19}, Quiet{}, Advance{1},
                Out{.flags = kAck, .seq = 1, .ack = 4381}, In{.flags = kAck, .seq = 4381, .ack = 1, .len = 1460},
                In{.flags = kAck | kPsh, .seq = 5841, .ack = 1, .len = 10}, Out{.flags = kAck, .seq = 1, .ack = 5851},
                Advance{100}, Read{5850}})},
    // The device's segmentation offload hands over what the application
    // sent as one segment of many MSS: taken whole, acknowledged by its
    // bytes; one that ends in a short piece is acknowledged at once.
    {"data in: a segment of many MSS is taken whole and acknowledged by its bytes", 1500,
     connected({In{.flags = kAck, .seq = 1, .ack = 1, .len = 43800}, Out{.flags = kAck, .seq = 1, .ack = 43801},
                In{.flags = kAck | kPsh, .seq = 43801, .ack = 1, .len = 2190},
                Out{.flags = kAck, .seq = 1, .ack = 45991}, In{.flags = kAck, .seq = 45991, .ack = 1, .len = 1460},
                Quiet{}, Advance{20}, Out{.flags = kAck, .seq = 1, .ack = 47451}, Read{47450}})},
    {"data in: a pending ACK rides on the client's data", 1500,
     connected({In{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, Write{10},
                Out{.flags = kAck | kPsh, .seq = 1, .ack = 1461, .len = 10}, In{.flags = kAck, .seq = 1461, .ack = 11},
                Advance{100}, Quiet{}, Read{1460}})},
    // The client does not read: the window closes as the pipe fills and its
    // edge never moves back. Once the room is below the largest window the
    // edge moves on only by an MSS or more, so it stops at 261176, short of
    // the 256 KiB limit. Reads reopen it with updates the application does
    // not have to ask for: first at an MSS of room, then as it doubles.
    {"window: it is the pipe's room; reads that reopen it send updates", 1500,
     connected({InRun{.seq = 1, .len = 261175 - 1460}, In{.flags = kAck, .seq = 261176 - 1460, .ack = 1, .len = 1460},
                Advance{20}, Out{.flags = kAck, .seq = 1, .ack = 261176, .window = 0},
                In{.flags = kAck, .seq = 261176, .ack = 1, .len = 10},
                Out{.flags = kAck, .seq = 1, .ack = 261176, .window = 0},
                // a zero-window probe, below rcv_nxt, is answered
                In{.flags = kAck, .seq = 261175, .ack = 1}, Out{.flags = kAck, .seq = 1, .ack = 261176, .window = 0},
                ReadPart{400}, Quiet{}, ReadPart{100}, Out{.flags = kAck, .seq = 1, .ack = 261176, .window = 1469},
                ReadPart{1000}, Quiet{}, ReadPart{1000}, Out{.flags = kAck, .seq = 1, .ack = 261176, .window = 3469},
                ReadPart{100000}, Out{.flags = kAck, .seq = 1, .ack = 261176, .window = 65535},
                In{.flags = kAck, .seq = 261175, .ack = 1},
                Out{.flags = kAck, .seq = 1, .ack = 261176, .window = 65535}, ReadPart{100000}, Quiet{},
                In{.flags = kAck, .seq = 261176, .ack = 1, .len = 1460}, Quiet{}})},
    {"data in: duplicates and overlaps deliver each byte once", 1500,
     connected({In{.flags = kAck, .seq = 1, .ack = 1, .len = 100}, Out{.flags = kAck, .seq = 1, .ack = 101},
                In{.flags = kAck, .seq = 1, .ack = 1, .len = 100}, Out{.flags = kAck, .seq = 1, .ack = 101},
                In{.flags = kAck, .seq = 51, .ack = 1, .len = 100}, Out{.flags = kAck, .seq = 1, .ack = 151},
                Read{150}})},
    {"data out: 10000 bytes on MSS 1460 are six full segments and 1240, PSH on the last", 1500,
     connected({Write{10000}, Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 2921, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 4381, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 5841, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 7301, .ack = 1, .len = 1460},
                Out{.flags = kAck | kPsh, .seq = 8761, .ack = 1, .len = 1240}})},
    {"data out: chunks are not merged", 1500,
     connected({Write{10}, Out{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 10}, Write{20},
                Out{.flags = kAck | kPsh, .seq = 11, .ack = 1, .len = 20}})},
    {"data out: a zero window lets one segment through, the next waits for the update",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kAck, .seq = 1, .ack = 1, .window = 0}, Write{3000},
      Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, Quiet{}, In{.flags = kAck, .seq = 1, .ack = 1, .window = 0},
      Quiet{}, In{.flags = kAck, .seq = 1, .ack = 1461, .window = 0},
      Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460}, In{.flags = kAck, .seq = 1, .ack = 1461},
      Out{.flags = kAck | kPsh, .seq = 2921, .ack = 1, .len = 80}}},
    {"data out: the window bounds bytes in flight",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1000}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1000},
      In{.flags = kAck, .seq = 1, .ack = 1, .window = 2500}, Write{5000},
      Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1000}, Out{.flags = kAck, .seq = 1001, .ack = 1, .len = 1000},
      Quiet{}, In{.flags = kAck, .seq = 1, .ack = 1001, .window = 2500},
      Out{.flags = kAck, .seq = 2001, .ack = 1, .len = 1000}, In{.flags = kAck, .seq = 1, .ack = 3001, .window = 2500},
      Out{.flags = kAck, .seq = 3001, .ack = 1, .len = 1000},
      Out{.flags = kAck | kPsh, .seq = 4001, .ack = 1, .len = 1000}}},
    // The handshake measured a round trip of 0: the timeout is its floor of
    // 50 ms, doubling while nothing comes back; after a timeout the rest of
    // what was in flight goes again as the window reopens.
    {"loss: the timer resends the oldest segment, backing off from the measured round trip", 1500,
     connected({Write{2000}, Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
                Out{.flags = kAck | kPsh, .seq = 1461, .ack = 1, .len = 540}, Advance{9}, Quiet{}, Advance{1},
                // the tail-loss probe first (RFC 8985), then the timer from it
                Out{.flags = kAck | kPsh, .seq = 1461, .ack = 1, .len = 540}, Advance{49}, Quiet{}, Advance{1},
                Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, Advance{99}, Quiet{}, Advance{1},
                Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, In{.flags = kAck, .seq = 1, .ack = 1461},
                Out{.flags = kAck | kPsh, .seq = 1461, .ack = 1, .len = 540}, In{.flags = kAck, .seq = 1, .ack = 2001},
                Advance{1000}})},
    {"loss: the timeout follows the round trip measured",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      Advance{100}, In{.flags = kAck, .seq = 1, .ack = 1}, Write{2000},
      Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, Out{.flags = kAck | kPsh, .seq = 1461, .ack = 1, .len = 540},
      // the probe two round trips on, the timeout (300 ms) from it
      Advance{199}, Quiet{}, Advance{1}, Out{.flags = kAck | kPsh, .seq = 1461, .ack = 1, .len = 540}, Advance{299},
      Quiet{}, Advance{1}, Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}}},
    // The application may hold the ACK of a lone segment for its delayed-ACK
    // time (up to 200 ms): the timer waits that out before resending it.
    {"loss: a lone segment is resent only after the application's delayed ACK could have come", 1500,
     connected({Write{10}, Out{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 10}, Advance{209}, Quiet{}, Advance{1},
                Out{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 10}, In{.flags = kAck, .seq = 1, .ack = 11},
                Advance{1000}})},
    // A lost tail draws no duplicate ACKs: two round trips (10 ms here)
    // after the last transmission or ACK with nothing heard, the last
    // segment goes again, well before the 50 ms timeout. An ACK in time
    // moves the probe on (a lone segment left: by the application's delayed
    // ACK too), and one of everything cancels it.
    {"loss: a lost tail is probed before the timeout, an ACK in time holds the probe back",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460},
      Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      Advance{10},
      In{.flags = kAck, .seq = 1, .ack = 1},
      Write{3000},
      Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
      Out{.flags = kAck | kPsh, .seq = 2921, .ack = 1, .len = 80},
      Advance{10},
      In{.flags = kAck, .seq = 1, .ack = 2921},
      Advance{15},
      Quiet{},
      In{.flags = kAck, .seq = 1, .ack = 3001},
      Advance{1000},
      Quiet{},
      Write{3000},
      Out{.flags = kAck, .seq = 3001, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 4461, .ack = 1, .len = 1460},
      Out{.flags = kAck | kPsh, .seq = 5921, .ack = 1, .len = 80},
      Advance{19},
      Quiet{},
      Advance{1},
      Out{.flags = kAck | kPsh, .seq = 5921, .ack = 1, .len = 80},
      In{.flags = kAck, .seq = 1, .ack = 6001},
      Advance{1000}}},
    // The probe's SACK shows the flight before it lost: recovery at once,
    // not after the timeout.
    {"loss: a probe SACKed above a hole resends the hole at once",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460, .sack_ok = true},
      Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460, .sack_ok = true}, Advance{10},
      In{.flags = kAck, .seq = 1, .ack = 1}, Write{4380}, Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
      Out{.flags = kAck | kPsh, .seq = 2921, .ack = 1, .len = 1460}, Advance{20},
      Out{.flags = kAck | kPsh, .seq = 2921, .ack = 1, .len = 1460},
      In{.flags = kAck, .seq = 1, .ack = 1, .sack = {{2921, 4381}}},
      Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
      In{.flags = kAck, .seq = 1, .ack = 4381}, Advance{1000}}},
    {"loss: three duplicate ACKs resend the oldest segment once, a partial ACK the next", 1500,
     connected({Write{6000}, Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 2921, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 4381, .ack = 1, .len = 1460},
                Out{.flags = kAck | kPsh, .seq = 5841, .ack = 1, .len = 160}, In{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kAck, .seq = 1, .ack = 1}, Quiet{}, In{.flags = kAck, .seq = 1, .ack = 1},
                Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, In{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kAck, .seq = 1, .ack = 1}, In{.flags = kAck, .seq = 1, .ack = 1}, Quiet{},
                In{.flags = kAck, .seq = 1, .ack = 1461}, Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
                In{.flags = kAck, .seq = 1, .ack = 6001}, Advance{1000}})},
    {"loss: a flight too small for three duplicates resends on fewer (RFC 5827)", 1500,
     connected({Write{2000}, Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
                Out{.flags = kAck | kPsh, .seq = 1461, .ack = 1, .len = 540}, In{.flags = kAck, .seq = 1, .ack = 1},
                Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460}, In{.flags = kAck, .seq = 1, .ack = 2001},
                Advance{1000}})},
    // RFC 5681's duplicate: no data, the same window, snd_una unmoved. The
    // application's own data and its window updates are not duplicates.
    {"loss: only true duplicate ACKs count", 1500,
     connected({Write{6000},
                Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 2921, .ack = 1, .len = 1460},
                Out{.flags = kAck, .seq = 4381, .ack = 1, .len = 1460},
                Out{.flags = kAck | kPsh, .seq = 5841, .ack = 1, .len = 160},
                In{.flags = kAck, .seq = 1, .ack = 1, .len = 100},
                Out{.flags = kAck, .seq = 6001, .ack = 101},
                In{.flags = kAck, .seq = 101, .ack = 1, .len = 100},
                Out{.flags = kAck, .seq = 6001, .ack = 201},
                In{.flags = kAck, .seq = 201, .ack = 1, .len = 100},
                Out{.flags = kAck, .seq = 6001, .ack = 301},
                In{.flags = kAck, .seq = 301, .ack = 1, .window = 60000},
                In{.flags = kAck, .seq = 301, .ack = 1, .window = 50000},
                In{.flags = kAck, .seq = 301, .ack = 1, .window = 40000},
                Quiet{},
                In{.flags = kAck, .seq = 301, .ack = 1, .window = 40000},
                In{.flags = kAck, .seq = 301, .ack = 1, .window = 40000},
                Quiet{},
                In{.flags = kAck, .seq = 301, .ack = 1, .window = 40000},
                Out{.flags = kAck, .seq = 1, .ack = 301, .len = 1460},
                Read{300}})},
    // Segments 2 and 5 of 8 are lost; the application's SACK blocks show
    // the rest held. Only the two holes go again.
    {"loss: SACK blocks from the application resend only the holes",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460, .sack_ok = true},
      Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460, .sack_ok = true},
      In{.flags = kAck, .seq = 1, .ack = 1},
      Write{11680},
      Out{.flags = kAck, .seq = 1, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 2921, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 4381, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 5841, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 7301, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 8761, .ack = 1, .len = 1460},
      Out{.flags = kAck | kPsh, .seq = 10221, .ack = 1, .len = 1460},
      In{.flags = kAck, .seq = 1, .ack = 1461, .sack = {{2921, 5841}}},
      Quiet{},
      In{.flags = kAck, .seq = 1, .ack = 1461, .sack = {{7301, 11681}, {2921, 5841}}},
      Out{.flags = kAck, .seq = 1461, .ack = 1, .len = 1460},
      Out{.flags = kAck, .seq = 5841, .ack = 1, .len = 1460},
      Quiet{},
      In{.flags = kAck, .seq = 1, .ack = 5841, .sack = {{7301, 11681}}},
      Quiet{},
      In{.flags = kAck, .seq = 1, .ack = 11681},
      Advance{1000}}},
    {"loss: an ACK beyond what was sent is answered and its segment dropped", 1500,
     connected({Write{100}, Out{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 100},
                In{.flags = kAck, .seq = 1, .ack = 5000, .len = 10}, Out{.flags = kAck, .seq = 101, .ack = 1},
                ReadNothing{}, Advance{250}, Out{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 100}})},
    {"fin: the application's FIN ends the client's reads after the data", 1500,
     connected({In{.flags = kAck | kFin, .seq = 1, .ack = 1, .len = 10}, Out{.flags = kAck, .seq = 1, .ack = 11},
                Out{.flags = kAck, .seq = 1, .ack = 12}, State{TcpFlowState::Closing}, Read{10}, ReadEnd{}})},
    {"fin: a FIN beyond a gap is taken once the gap fills", 1500,
     connected({In{.flags = kAck | kFin, .seq = 11, .ack = 1}, Out{.flags = kAck, .seq = 1, .ack = 1}, ReadNothing{},
                State{TcpFlowState::Established}, In{.flags = kAck, .seq = 1, .ack = 1, .len = 10},
                Out{.flags = kAck, .seq = 1, .ack = 12}, State{TcpFlowState::Closing}, Read{10}, ReadEnd{}})},
    {"fin: the client's FIN follows its data and is sent again until acknowledged", 1500,
     connected({Write{100}, Shutdown{}, Out{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 100},
                Out{.flags = kFin | kAck, .seq = 101, .ack = 1}, WriteRefused{true},
                In{.flags = kAck, .seq = 1, .ack = 101}, Advance{250}, Out{.flags = kFin | kAck, .seq = 101, .ack = 1},
                In{.flags = kAck, .seq = 1, .ack = 102}, State{TcpFlowState::Closing},
                In{.flags = kFin | kAck, .seq = 1, .ack = 102}, Out{.flags = kAck, .seq = 102, .ack = 2},
                State{TcpFlowState::Lingering}, ReadEnd{}, Advance{199}, State{TcpFlowState::Lingering}, Advance{1},
                Gone{}})},
    {"fin: both at once", 1500,
     connected({Shutdown{}, Out{.flags = kFin | kAck, .seq = 1, .ack = 1}, In{.flags = kFin | kAck, .seq = 1, .ack = 1},
                Out{.flags = kAck, .seq = 2, .ack = 2}, State{TcpFlowState::Closing},
                In{.flags = kAck, .seq = 2, .ack = 2}, State{TcpFlowState::Lingering}, Advance{200}, Gone{}})},
    // The application half-closes first and waits for a long answer; one
    // segment of it is lost once. ACKs, the window and retransmission go on
    // until everything is acknowledged.
    {"fin: half-closed application gets the whole answer despite a loss",
     1500,
     {In{.flags = kSyn, .seq = 0, .mss = 1460}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kAck, .seq = 1, .ack = 1, .window = 2920},
      In{.flags = kAck | kPsh | kFin, .seq = 1, .ack = 1, .len = 20, .window = 2920},
      Out{.flags = kAck, .seq = 1, .ack = 21}, Out{.flags = kAck, .seq = 1, .ack = 22}, Read{20}, ReadEnd{},
      State{TcpFlowState::Closing}, Write{5000}, Out{.flags = kAck, .seq = 1, .ack = 22, .len = 1460},
      Out{.flags = kAck, .seq = 1461, .ack = 22, .len = 1460}, Quiet{},
      // the first is lost: duplicate ACKs, then the timer
      In{.flags = kAck, .seq = 22, .ack = 1, .window = 2920}, In{.flags = kAck, .seq = 22, .ack = 1, .window = 2920},
      In{.flags = kAck, .seq = 22, .ack = 1, .window = 2920}, Out{.flags = kAck, .seq = 1, .ack = 22, .len = 1460},
      In{.flags = kAck, .seq = 22, .ack = 2921, .window = 2920},
      Out{.flags = kAck, .seq = 2921, .ack = 22, .len = 1460},
      Out{.flags = kAck | kPsh, .seq = 4381, .ack = 22, .len = 620}, Shutdown{},
      Out{.flags = kFin | kAck, .seq = 5001, .ack = 22}, State{TcpFlowState::Closing},
      // a probe of the last segment (with the FIN), then the timer resends
      // what is still unacknowledged after both FINs
      Advance{10}, Out{.flags = kFin | kAck | kPsh, .seq = 4381, .ack = 22, .len = 620}, Advance{50},
      Out{.flags = kAck, .seq = 2921, .ack = 22, .len = 1460}, In{.flags = kAck, .seq = 22, .ack = 5002},
      State{TcpFlowState::Lingering}, Advance{200}, Gone{}}},
    {"fin: a retransmitted FIN from the application is only acknowledged", 1500,
     connected({In{.flags = kFin | kAck, .seq = 1, .ack = 1}, Out{.flags = kAck, .seq = 1, .ack = 2},
                In{.flags = kFin | kAck, .seq = 1, .ack = 1}, Out{.flags = kAck, .seq = 1, .ack = 2}, ReadEnd{}})},
    {"rst: during the handshake ends the flow with a reset",
     1500,
     {In{.flags = kSyn, .seq = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kRst, .seq = 1}, Gone{}}},
    {"rst: established ends both directions, the client reads a reset after the data, no answer", 1500,
     connected({In{.flags = kAck, .seq = 1, .ack = 1, .len = 10}, Out{.flags = kAck, .seq = 1, .ack = 11},
                In{.flags = kRst | kAck, .seq = 11, .ack = 1}, Gone{}, Read{10}, ReadReset{}, WriteRefused{true},
                Advance{1000}})},
    {"rst: while closing", 1500,
     connected({Shutdown{}, Out{.flags = kFin | kAck, .seq = 1, .ack = 1}, In{.flags = kRst, .seq = 1, .ack = 1},
                Gone{}, ReadReset{}})},
    {"rst: after the application's FIN still reads as a reset", 1500,
     connected({In{.flags = kFin | kAck, .seq = 1, .ack = 1}, Out{.flags = kAck, .seq = 1, .ack = 2},
                In{.flags = kRst, .seq = 2, .ack = 1}, Gone{}, ReadReset{}, WriteRefused{true}})},
    {"rst: the client's abort resets the application", 1500,
     connected({Write{100}, Out{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 100}, Abort{},
                Out{.flags = kRst | kAck, .seq = 101, .ack = 1}, Gone{}})},
    {"rst: an abort right after the handshake resets too",
     1500,
     {In{.flags = kSyn, .seq = 0}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1460},
      In{.flags = kAck, .seq = 1, .ack = 1}, Abort{}, Out{.flags = kRst | kAck, .seq = 1, .ack = 1}, Gone{}}},
    {"rst: one in the window but not at rcv_nxt is challenged, one outside dropped", 1500,
     connected({In{.flags = kAck, .seq = 1, .ack = 1, .len = 10}, Out{.flags = kAck, .seq = 1, .ack = 11},
                In{.flags = kRst, .seq = 12}, Out{.flags = kAck, .seq = 1, .ack = 11}, In{.flags = kRst, .seq = 10},
                In{.flags = kRst, .seq = 11 + 65535}, Quiet{}, State{TcpFlowState::Established},
                In{.flags = kRst, .seq = 11}, Gone{}, Read{10}, ReadReset{}})},
    {"rst: challenge ACKs are limited to ten a second", 1500,
     connected({In{.flags = kRst, .seq = 2},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 3},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 4},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 5},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 6},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 7},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 8},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 9},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 10},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 11},
                Out{.flags = kAck, .seq = 1, .ack = 1},
                In{.flags = kRst, .seq = 12},
                Quiet{},
                Advance{1000},
                In{.flags = kRst, .seq = 13},
                Out{.flags = kAck, .seq = 1, .ack = 1}})},
    // RFC 5961 4.2: the application's TCP, if it really started again,
    // answers the challenge ACK with an RST at its acknowledgement.
    {"new SYN on a live four-tuple: challenged; the answering RST makes room for a fresh flow", 1500,
     connected({Write{10}, Out{.flags = kAck | kPsh, .seq = 1, .ack = 1, .len = 10},
                In{.flags = kSyn, .seq = 0, .mss = 1000}, Out{.flags = kAck, .seq = 11, .ack = 1},
                State{TcpFlowState::Established}, In{.flags = kSyn | kAck, .seq = 0, .ack = 11},
                Out{.flags = kAck, .seq = 11, .ack = 1}, In{.flags = kRst, .seq = 1}, Gone{},
                In{.flags = kSyn, .seq = 0, .mss = 1000}, Out{.flags = kSyn | kAck, .seq = 0, .ack = 1, .mss = 1000},
                State{TcpFlowState::SynReceived}})},
    {"unknown four-tuple: segments are dropped without an answer",
     1500,
     {In{.flags = kAck, .seq = 1, .ack = 1, .len = 100}, In{.flags = kFin | kAck, .seq = 1, .ack = 1},
      In{.flags = kRst, .seq = 1, .ack = 1}, Gone{}}},
    {"segments after the flow is released are dropped", 1500,
     connected({Shutdown{}, Out{.flags = kFin | kAck, .seq = 1, .ack = 1}, In{.flags = kFin | kAck, .seq = 1, .ack = 2},
                Out{.flags = kAck, .seq = 2, .ack = 2}, Advance{200}, Gone{},
                In{.flags = kAck, .seq = 2, .ack = 2, .len = 10}})},
};

// Holds no state of its own; the body of the test builds everything it needs.
class TcpTraceTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TcpTraceTest, Runs) {
  // A new stack, clock and set of offsets for each case, so no timer, ISN or rate limit carries
  // over from another.
  Trace trace(GetParam().mtu);
  trace.run(GetParam().steps);
}

// Makes one test of each entry in kCases. The table is defined above in the same file and is
// therefore initialised before this line uses it.
INSTANTIATE_TEST_SUITE_P(Traces, TcpTraceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TraceCase>& param) {
                           // gtest accepts only letters, digits and underscores in a parameter's
                           // name, so the readable case names have to be converted.
                           std::string name;
                           // The cast matters because isalnum is undefined for a negative char
                           // other than EOF.
                           for (char c : param.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           // The index keeps names unique when two cases agree in their first 40
                           // characters, and the cut keeps them short. The first case becomes
                           // 0_handshake__MSS_is_the_smaller_of_the_off. Inserting a case
                           // renumbers those after it, which matters to a test filter that uses
                           // the number.
                           return std::to_string(param.index) + "_" + name.substr(0, 40);
                         });

}  // namespace
}  // namespace vorn::tun
