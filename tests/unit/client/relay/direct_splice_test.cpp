// The direct relay between two kernel sockets on Linux, where a direction
// that has filled its buffer once moves its bytes through a pipe of its own:
// order and completeness both ways at once, an end of stream behind data
// still in the pipe, resets mid-way, when the pipes exist, a direction that
// never has to wait, and the copy a direction falls back to without a pipe.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/os_error.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/direct_connect.hpp"
#include "loopback.hpp"
#include "native_socket.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using vorn::test::run_to_end;

constexpr std::size_t kMiB = 1024 * 1024;

// application <-> [app | relay_direct | dest] <-> destination, on loopback.
// Each pair comes from its own listener, so that buffer sizes (0: the
// system's) can be set before the connection exists.
struct Flow {
  asio::io_context io;
  tcp::socket application{io}, app{io}, dest{io}, destination{io};

  explicit Flow(int upstream_buffers = 0, int downstream_buffers = 0) {
    connect(application, app, upstream_buffers);
    connect(dest, destination, downstream_buffers);
  }

 private:
  void connect(tcp::socket& client, tcp::socket& server, int buffers) {
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    client.open(tcp::v4());
    if (buffers) {
      listener.set_option(asio::socket_base::receive_buffer_size(buffers));
      client.set_option(asio::socket_base::send_buffer_size(buffers));
    }
    client.connect(listener.local_endpoint());
    listener.accept(server);
  }
};

// Bytes whose every position differs from its neighbours', so a lost, doubled
// or reordered chunk shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(i);
}

asio::awaitable<asio::error_code> send_then_end(tcp::socket& s, const std::string& data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), base::use_tuple);
  if (!ec) s.shutdown(tcp::socket::shutdown_send, ec);
  co_return ec;
}

asio::awaitable<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(out), base::use_tuple);
  co_return ec == asio::error::eof ? out : out + "<" + ec.message() + ">";
}

asio::awaitable<std::string> read_then_reset(tcp::socket& s, std::size_t bytes) {
  std::string got(bytes, '\0');
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), base::use_tuple);
  got.resize(n);
  reset_stream(s);
  co_return got;
}

class DirectSplice : public ::testing::Test {
 protected:
  // With SIGPIPE taken, as the programs take it, the relay splices.
  void SetUp() override { vorn::test::ignore_sigpipe(); }
};

TEST_F(DirectSplice, BulkBothWaysAtOnceArrivesByteForByteAndIsCounted) {
  Flow flow;
  const std::string up = pattern(8 * kMiB + 123, 1), down = pattern(6 * kMiB + 45, 2);
  auto& counters = base::transport_counters();
  const auto sent_before = counters.get(base::Counter::data_bytes_sent);
  const auto received_before = counters.get(base::Counter::data_bytes_received);
  auto [status, up_ec, heard, down_ec, seen] =
      run_to_end(flow.io, (relay_direct(flow.app, flow.dest) && send_then_end(flow.application, up) &&
                           read_to_end(flow.application) && send_then_end(flow.destination, down) &&
                           read_to_end(flow.destination)));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_FALSE(up_ec) << up_ec.message();
  EXPECT_FALSE(down_ec) << down_ec.message();
  EXPECT_TRUE(seen == up) << first_difference(seen, up);
  EXPECT_TRUE(heard == down) << first_difference(heard, down);
  EXPECT_EQ(counters.get(base::Counter::data_bytes_sent) - sent_before, up.size());
  EXPECT_EQ(counters.get(base::Counter::data_bytes_received) - received_before, down.size());
}

// The destination reads nothing until the application has sent all and
// ended its side, and its buffers are small: the FIN waits behind a full
// pipe and must reach the destination only after the last byte. The other
// direction still carries the answer after that.
asio::awaitable<std::string> request_then_answer(Flow& flow, const std::string& request, const std::string& answer,
                                                 std::string& seen) {
  auto sent = co_await send_then_end(flow.application, request);
  if (sent) co_return "<application: " + sent.message() + ">";
  seen = co_await read_to_end(flow.destination);
  auto answered = co_await send_then_end(flow.destination, answer);
  if (answered) co_return "<destination: " + answered.message() + ">";
  co_return co_await read_to_end(flow.application);
}

TEST_F(DirectSplice, EndOfStreamFollowsWhatThePipeStillHolds) {
  Flow flow(4 * static_cast<int>(kMiB), 4096);
  const std::string request = pattern(512 * 1024, 3), answer = pattern(300000, 4);
  std::string seen;
  auto [status, heard] =
      run_to_end(flow.io, (relay_direct(flow.app, flow.dest) && request_then_answer(flow, request, answer, seen)));
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(seen == request) << first_difference(seen, request);
  EXPECT_TRUE(heard == answer) << first_difference(heard, answer);
}

// One side resets after reading `reads` bytes while the other sends
// `sends` (nothing: it stays silent, its direction waiting). The relay ends
// with the reset, or the broken pipe it shows as when the relay was
// writing, closes both its sockets, and the sender's transfer fails.
struct ResetCase {
  const char* name;
  bool application_resets;
  std::size_t reads;
  std::size_t sends;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class DirectSpliceReset : public DirectSplice, public ::testing::WithParamInterface<ResetCase> {};

asio::awaitable<asio::error_code> send_all(tcp::socket& s, std::size_t size) {
  if (size == 0) {
    // Silent: waits for the relay to end the connection.
    co_await read_to_end(s);
    co_return asio::error_code{};
  }
  const std::string data = pattern(size, 5);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), base::use_tuple);
  co_return ec;
}

TEST_P(DirectSpliceReset, EndsTheRelayAndClosesBothSides) {
  const auto& c = GetParam();
  Flow flow;
  tcp::socket& resetter = c.application_resets ? flow.application : flow.destination;
  tcp::socket& sender = c.application_resets ? flow.destination : flow.application;
  auto [status, got, send_ec] = run_to_end(
      flow.io, (relay_direct(flow.app, flow.dest) && read_then_reset(resetter, c.reads) && send_all(sender, c.sends)));
  ASSERT_FALSE(status);
  const auto reset = base::os_error_text(asio::error::connection_reset);
  const auto broken = base::os_error_text(asio::error::broken_pipe);
  if (c.sends == 0) EXPECT_EQ(status.error().text, reset);
  else EXPECT_TRUE(status.error().text == reset || status.error().text == broken) << status.error().text;
  EXPECT_EQ(got.size(), c.reads) << "what came before the reset arrives";
  EXPECT_TRUE(got == pattern(c.sends, 5).substr(0, got.size()));
  if (c.sends > 0) {
    EXPECT_TRUE(send_ec) << "the sender cannot have delivered everything";
  }
  EXPECT_FALSE(flow.app.is_open());
  EXPECT_FALSE(flow.dest.is_open());
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectSpliceReset,
                         ::testing::Values(ResetCase{"ApplicationResetsWhileDestinationIsSilent", true, 0, 0},
                                           ResetCase{"DestinationResetsWhileApplicationIsSilent", false, 0, 0},
                                           ResetCase{"DestinationResetsMidUpload", false, 1 * kMiB, 32 * kMiB},
                                           ResetCase{"ApplicationResetsMidDownload", true, 1 * kMiB, 32 * kMiB}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Pipes this process holds an end of.
std::size_t open_pipes() {
  std::set<std::string> pipes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("pipe:")) pipes.insert(target);
  }
  return pipes.size();
}

// Polls the loop until `done`; the short waits only let the kernel deliver
// between the relay's turns. A relay that never gets there hangs the case.
template <typename Pred>
void run_until(asio::io_context& io, Pred done) {
  while (!done()) io.run_one_for(std::chrono::milliseconds(10));
}

// Reads what is there without waiting; true once the peer has ended.
bool ended(tcp::socket& s, std::string& got) {
  s.non_blocking(true);
  for (;;) {
    char buf[256];
    asio::error_code ec;
    const auto n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec == asio::error::would_block) return false;
    if (ec) return true;
  }
}

asio::awaitable<void> relay_into(std::optional<DirectStatus>& status, Flow& flow) {
  status = co_await relay_direct(flow.app, flow.dest);
}

// Writes `data` at one end and runs the loop until the other end has it all
// (or has ended).
void deliver(Flow& flow, tcp::socket& from, tcp::socket& to, const std::string& data, std::string& got) {
  from.non_blocking(false);  // ended() may have left it non-blocking
  asio::write(from, asio::buffer(data));
  const auto want = got.size() + data.size();
  run_until(flow.io, [&] { return ended(to, got) || got.size() >= want; });
}

// A direction in its pipe phase (a megabyte has gone through) whose source
// then resets: the far side must read a reset after every byte, not the FIN
// that would pass the cut transfer for a whole one.
TEST_F(DirectSplice, AResetAfterABulkTransferArrivesAsAReset) {
  for (const bool from_destination : {true, false}) {
    SCOPED_TRACE(from_destination ? "download" : "upload");
    Flow flow;
    tcp::socket& source = from_destination ? flow.destination : flow.application;
    tcp::socket& sink = from_destination ? flow.application : flow.destination;
    const std::string bulk = pattern(kMiB, 13);
    std::optional<DirectStatus> status;
    asio::co_spawn(flow.io, relay_into(status, flow), vorn::test::rethrow_if);
    std::string got;
    deliver(flow, source, sink, bulk, got);
    ASSERT_TRUE(got == bulk) << first_difference(got, bulk);
    reset_stream(source);
    run_until(flow.io, [&] { return status.has_value(); });
    sink.non_blocking(false);
    std::string rest;
    asio::error_code ec;
    asio::read(sink, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    EXPECT_FALSE(*status);
  }
}

// An idle relay holds no pipe, nor does a short exchange; a direction makes
// one once a read fills its buffer, and closes it when it ends.
TEST_F(DirectSplice, APipeLivesFromADirectionsFirstFullBufferToItsEnd) {
  Flow flow;
  const auto before = open_pipes();
  std::optional<DirectStatus> status;
  asio::co_spawn(flow.io, relay_into(status, flow), vorn::test::rethrow_if);
  flow.io.poll();
  EXPECT_EQ(open_pipes(), before) << "idle";

  const std::string bulk_up = pattern(64 * 1024, 9), bulk_down = pattern(64 * 1024, 10);
  std::string at_destination, at_application;
  deliver(flow, flow.application, flow.destination, "up", at_destination);
  deliver(flow, flow.destination, flow.application, "down", at_application);
  EXPECT_EQ(open_pipes(), before) << "a short exchange";
  deliver(flow, flow.application, flow.destination, bulk_up, at_destination);
  EXPECT_EQ(open_pipes(), before + 1) << "the upload has filled a buffer";
  deliver(flow, flow.destination, flow.application, bulk_down, at_application);
  EXPECT_EQ(open_pipes(), before + 2) << "both have";

  flow.application.shutdown(tcp::socket::shutdown_send);
  run_until(flow.io, [&] { return ended(flow.destination, at_destination); });
  EXPECT_EQ(open_pipes(), before + 1) << "the upload has ended";
  flow.destination.shutdown(tcp::socket::shutdown_send);
  run_until(flow.io, [&] { return status.has_value(); });
  EXPECT_EQ(open_pipes(), before) << "the relay has ended";
  ASSERT_TRUE(*status) << status->error().text;
  EXPECT_TRUE(ended(flow.application, at_application));
  EXPECT_TRUE(at_destination == "up" + bulk_up) << first_difference(at_destination, "up" + bulk_up);
  EXPECT_TRUE(at_application == "down" + bulk_down) << first_difference(at_application, "down" + bulk_down);
}

// Between sockets that keep up, splicing never has to wait: with megabytes
// queued and room for them downstream, a direction must still give up the
// thread (and the strand it shares with the other direction) after a
// fraction of them.
TEST_F(DirectSplice, ADirectionThatNeverWaitsGivesWayInTurn) {
  Flow flow(4 * static_cast<int>(kMiB), 4 * static_cast<int>(kMiB));
  asio::socket_base::receive_buffer_size room;
  flow.destination.get_option(room);
  flow.application.non_blocking(true);
  const std::string chunk = pattern(64 * 1024, 8);
  std::size_t queued = 0;
  for (asio::error_code ec; !ec;) queued += flow.application.write_some(asio::buffer(chunk), ec);
  if (queued < 4 * kMiB || static_cast<std::size_t>(room.value()) < 4 * kMiB)
    GTEST_SKIP() << "the system's socket buffers are too small to queue megabytes";

  std::optional<DirectStatus> status;
  asio::co_spawn(flow.io, relay_into(status, flow), vorn::test::rethrow_if);
  run_until(flow.io, [&] { return flow.destination.available() > 0; });
  EXPECT_LT(flow.destination.available(), kMiB) << "moved in one turn, of " << queued << " queued";
}

// Where a direction gets no pipe it copies through its buffer instead. Each
// case runs in a child process of its own and exits with 0 when the relay
// carried everything both ways.
int relay_both_ways(Flow& flow) {
  const std::string up = pattern(3 * kMiB + 7, 6), down = pattern(2 * kMiB + 9, 7);
  auto [status, up_ec, heard, down_ec, seen] =
      run_to_end(flow.io, (relay_direct(flow.app, flow.dest) && send_then_end(flow.application, up) &&
                           read_to_end(flow.application) && send_then_end(flow.destination, down) &&
                           read_to_end(flow.destination)));
  if (!status) std::fprintf(stderr, "relay: %s\n", status.error().text.c_str());
  if (seen != up) std::fprintf(stderr, "up: %s\n", first_difference(seen, up).c_str());
  if (heard != down) std::fprintf(stderr, "down: %s\n", first_difference(heard, down).c_str());
  return status && seen == up && heard == down ? 0 : 1;
}

// No descriptor is left below the limit, so no pipe can be made.
int without_descriptors() {
  Flow flow;
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  int ends[2];
  if (::pipe(ends) == 0 || errno != EMFILE) return 4;
  return relay_both_ways(flow);
}

// A splice into a socket whose sending side is shut raises SIGPIPE, where
// Asio's own sends do not: a process that has not taken the signal gets the
// copy, which this one sees as no pipe being made while bytes flow.
int with_default_sigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  Flow flow;
  const auto before = open_pipes();
  std::optional<DirectStatus> status;
  asio::co_spawn(flow.io, relay_into(status, flow), vorn::test::rethrow_if);
  const std::string up = pattern(64 * 1024, 11), down = pattern(64 * 1024, 12);
  std::string at_destination, at_application;
  deliver(flow, flow.application, flow.destination, up, at_destination);
  deliver(flow, flow.destination, flow.application, down, at_application);
  if (open_pipes() != before) return 5;
  flow.application.shutdown(tcp::socket::shutdown_send);
  flow.destination.shutdown(tcp::socket::shutdown_send);
  run_until(flow.io, [&] { return status.has_value(); });
  const bool both_ended = ended(flow.destination, at_destination) && ended(flow.application, at_application);
  return *status && both_ended && at_destination == up && at_application == down ? 0 : 1;
}

struct FallbackCase {
  const char* name;
  int (*run)();
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class DirectSpliceFallback : public DirectSplice, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(DirectSpliceFallback, TheDirectionCopiesInstead) {
  EXPECT_EXIT(_exit(GetParam().run()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectSpliceFallback,
                         ::testing::Values(FallbackCase{"NoDescriptorLeft", without_descriptors},
                                           FallbackCase{"SigpipeNotTaken", with_default_sigpipe}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vorn::client
