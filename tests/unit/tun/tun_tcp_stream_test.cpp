// TunTcpStream as the relays use it: reads that wait and can be cancelled
// without losing bytes, writes that wait while the flow holds its limit of
// unsent bytes, broken pipe once the flow is gone, and how the stream's end
// reaches the application (FIN after the data, RST on an abortive close).
#include "tun/tun_tcp_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/clock.hpp"
#include "base/use_tuple.hpp"
#include "tun/tcp_stack.hpp"

namespace vorn::tun {
namespace {

using namespace tcp_flag;
using namespace std::chrono_literals;

const Ipv4Endpoint kApp{0x0A070002, 40000};
const Ipv4Endpoint kRemote{0xC6120005, 443};

// A write is taken whole while the flow is below its limit; Asio's composed
// writes hand over at most 64 KiB at a time.
constexpr std::size_t kMostQueued = kFromClientLimit + 65536;

class TunTcpStreamTest : public ::testing::Test {
 protected:
  TunTcpStreamTest() {
    feed(kSyn, 0, 0);
    stack_.start_offer(sent_);
    isn_ = stack_.find(FourTuple{kApp, kRemote})->isn();
    sent_.clear();
    feed(kAck, 1, 1);
    stream_.emplace(io_.get_executor(), pipe_);
  }

  // A segment from the application; sequence numbers relative to both ISNs.
  void feed(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, base::ByteSpan payload = {},
            std::uint16_t window = 0xFFFF) {
    const TcpSegment segment{kApp, kRemote, 7000 + seq, isn_ + ack, flags, payload, std::nullopt, std::nullopt};
    base::Bytes datagram = build_tcp_segment(segment);
    datagram[34] = static_cast<std::uint8_t>(window >> 8);
    datagram[35] = static_cast<std::uint8_t>(window);
    const auto ip = parse_ipv4(datagram);
    const auto tcp = parse_tcp(ip->payload);
    if (auto accepted = stack_.on_segment(*ip, *tcp, sent_)) pipe_ = accepted->pipe;
  }

  void run() {
    io_.restart();
    io_.run_for(20ms);
    stack_.on_wakeups(sent_);
  }

  // Runs until `done` holds; a hang guard, not a timing check (the suites
  // also run under Wine).
  void run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < give_up) run();
    ASSERT_TRUE(done());
  }

  // Flags of what the stack sent since the last look.
  std::vector<std::uint8_t> sent_flags() {
    std::vector<std::uint8_t> flags;
    for (const platform::TunPacket& packet : sent_) flags.push_back(parse_tcp(parse_ipv4(*packet)->payload)->flags);
    sent_.clear();
    return flags;
  }

  base::ManualClock clock_;
  TcpStack stack_{1500, clock_};
  std::vector<platform::TunPacket> sent_;
  std::shared_ptr<TcpFlowPipe> pipe_;
  std::uint32_t isn_ = 0;
  asio::io_context io_;
  std::optional<TunTcpStream> stream_;
};

asio::awaitable<void> read_with_timeout(TunTcpStream& stream, std::optional<asio::error_code>& outcome) {
  using namespace asio::experimental::awaitable_operators;
  std::array<std::uint8_t, 16> buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  auto first =
      co_await (stream.async_read_some(asio::buffer(buffer), base::use_tuple) || timer.async_wait(base::use_tuple));
  outcome = first.index() == 0 ? std::get<0>(std::get<0>(first)) : asio::error::timed_out;
}

asio::awaitable<void> read_some(TunTcpStream& stream, std::string& got) {
  std::array<std::uint8_t, 64> buffer;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), base::use_tuple);
  if (!ec) got.assign(reinterpret_cast<const char*>(buffer.data()), n);
}

TEST_F(TunTcpStreamTest, CancelledReadLosesNothing) {
  std::optional<asio::error_code> outcome;
  asio::co_spawn(io_, read_with_timeout(*stream_, outcome), asio::detached);
  run_until([&] { return outcome.has_value(); });
  ASSERT_EQ(outcome, asio::error::timed_out);

  const std::string data = "after the cancel";
  feed(kAck | kPsh, 1, 1, base::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  std::string got;
  asio::co_spawn(io_, read_some(*stream_, got), asio::detached);
  run_until([&] { return !got.empty(); });
  EXPECT_EQ(got, data);
}

asio::awaitable<void> write_chunks(TunTcpStream& stream, std::size_t chunk, int count, int& done,
                                   asio::error_code& error) {
  const std::vector<std::uint8_t> bytes(chunk, 0x5A);
  for (int i = 0; i < count; ++i) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), base::use_tuple);
    if (ec) {
      error = ec;
      co_return;
    }
    ++done;
  }
}

TEST_F(TunTcpStreamTest, WritesWaitWhileTheFlowHoldsItsLimit) {
  // A zero window: one segment leaves, the rest waits in the flow.
  feed(kAck, 1, 1, {}, 0);
  int done = 0;
  asio::error_code error;
  asio::co_spawn(io_, write_chunks(*stream_, kFromClientLimit / 4, 8, done, error), asio::detached);
  run_until([&] { return done == 4; });
  run();
  EXPECT_EQ(done, 4);  // the fifth waits for room
  EXPECT_FALSE(error);
  EXPECT_LE(pipe_->from_client_high_water(), kMostQueued);

  // The application opens its window and acknowledges as segments arrive:
  // the writer goes on to the end.
  std::uint32_t acked = 1;
  for (int turn = 0; turn < 1000 && done < 8; ++turn) {
    for (const platform::TunPacket& packet : sent_) {
      const auto tcp = parse_tcp(parse_ipv4(*packet)->payload);
      acked = std::max(acked, tcp->sequence - isn_ + static_cast<std::uint32_t>(tcp->payload.size()));
    }
    sent_.clear();
    feed(kAck, 1, acked, {}, 0xFFFF);
    run();
  }
  EXPECT_EQ(done, 8);
  EXPECT_LE(pipe_->from_client_high_water(), kMostQueued);
}

TEST_F(TunTcpStreamTest, WaitingWriteFailsWhenTheFlowEnds) {
  feed(kAck, 1, 1, {}, 0);
  int done = 0;
  asio::error_code error;
  asio::co_spawn(io_, write_chunks(*stream_, kFromClientLimit, 3, done, error), asio::detached);
  run_until([&] { return done == 1; });
  run();
  EXPECT_EQ(done, 1);
  feed(kRst, 1, 1);
  run_until([&] { return error == asio::error::connection_reset; });  // as a socket tells the peer's RST
  std::string got = "unchanged";
  asio::co_spawn(io_, read_some(*stream_, got), asio::detached);
  run();
  EXPECT_EQ(got, "unchanged");  // the reset, no data
}

// A flow that ends without the application's RST (the loop gone, a fresh
// SYN on its four-tuple) breaks a waiting write as a closed socket would.
TEST_F(TunTcpStreamTest, WaitingWriteBreaksWhenTheFlowEndsWithoutReset) {
  feed(kAck, 1, 1, {}, 0);
  int done = 0;
  asio::error_code error;
  asio::co_spawn(io_, write_chunks(*stream_, kFromClientLimit, 3, done, error), asio::detached);
  run_until([&] { return done == 1; });
  stack_.end_all();
  run_until([&] { return error == asio::error::broken_pipe; });
}

// The application's RST reads as a reset, after the bytes it sent before,
// so that a relay passes it on as an abort and not as a FIN.
asio::awaitable<void> read_to_end(TunTcpStream& stream, std::string& got, asio::error_code& end) {
  std::array<std::uint8_t, 64> buffer;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), base::use_tuple);
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
    if (ec) {
      end = ec;
      co_return;
    }
  }
}

TEST_F(TunTcpStreamTest, TheApplicationsResetReadsAsAResetAfterItsBytes) {
  const std::string data = "last words";
  feed(kAck | kPsh, 1, 1, base::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  feed(kRst | kAck, 1 + static_cast<std::uint32_t>(data.size()), 1);
  std::string got;
  asio::error_code end;
  asio::co_spawn(io_, read_to_end(*stream_, got, end), asio::detached);
  run_until([&] { return static_cast<bool>(end); });
  EXPECT_EQ(got, data);
  EXPECT_EQ(end, asio::error::connection_reset);
}

TEST_F(TunTcpStreamTest, DroppedStreamSendsFinAfterItsData) {
  int done = 0;
  asio::error_code error;
  asio::co_spawn(io_, write_chunks(*stream_, 100, 1, done, error), asio::detached);
  run_until([&] { return done == 1; });
  stream_.reset();
  stack_.on_wakeups(sent_);
  EXPECT_EQ(sent_flags(), (std::vector<std::uint8_t>{kAck | kPsh, kFin | kAck}));
}

TEST_F(TunTcpStreamTest, AbortiveCloseResetsTheApplication) {
  asio::error_code ec;
  stream_->set_option(asio::socket_base::linger(true, 0), ec);
  stream_->close(ec);
  stack_.on_wakeups(sent_);
  EXPECT_EQ(sent_flags(), (std::vector<std::uint8_t>{kRst | kAck}));
  EXPECT_EQ(stack_.find(FourTuple{kApp, kRemote}), nullptr);
}

TEST_F(TunTcpStreamTest, ShutdownSendsFinAndRefusesLaterWrites) {
  asio::error_code ec;
  stream_->shutdown(asio::socket_base::shutdown_send, ec);
  EXPECT_FALSE(ec);
  stack_.on_wakeups(sent_);
  EXPECT_EQ(sent_flags(), (std::vector<std::uint8_t>{kFin | kAck}));
  int done = 0;
  asio::error_code error;
  asio::co_spawn(io_, write_chunks(*stream_, 10, 1, done, error), asio::detached);
  run_until([&] { return error == asio::error::broken_pipe; });
}

}  // namespace
}  // namespace vorn::tun
