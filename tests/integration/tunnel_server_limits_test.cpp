// What one authenticated user may take from vorn-server, seen from a hostile
// client made of the cloak library's parts: streams and target sockets held
// at the per-user limit under a low descriptor limit, the accept loop at the
// descriptor limit, a connect deadline that outlasts the kernel's own SYN
// retries, the target policy for loopback and private addresses, and the
// bound on pending handshakes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "base/clock.hpp"
#include "base/destination.hpp"
#include "cloak/mux_stream.hpp"
#include "crypto/uuid.hpp"
#include "tunnel_peers.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// A transport and a multiplexer that opens as many streams as the server
// allows on one connection.
asio::awaitable<std::optional<cloak::MuxConnection>> dial_wide(cloak::TransportParams params) {
  auto transport = co_await cloak::connect_transport(std::move(params), base::system_clock());
  if (!transport) co_return std::nullopt;
  co_return cloak::start_mux(std::move(*transport), 1024);
}

// Streams held by hold(): a test ends them all before its client side goes,
// since a stream destroyed with a stopped io_context would queue its reset
// on a channel that Asio 1.22's shutdown has left half-abandoned.
std::atomic<int> g_held{0};

// Holds the stream until the server resets or ends it.
asio::awaitable<void> hold(cloak::MuxStream stream, std::shared_ptr<std::atomic<int>> resets) {
  ++g_held;
  struct Release {
    ~Release() { --g_held; }
  } release;
  for (;;) {
    auto chunk = co_await stream.read();
    if (chunk.is_reset()) ++*resets;
    if (!chunk.is_data()) co_return;
  }
}

// Opens `count` Connect streams to `port`, each held by a task of its own.
asio::awaitable<std::string> flood(cloak::MuxConnection mux, std::uint16_t port, int count,
                                   std::shared_ptr<std::atomic<int>> resets) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto stream = co_await mux.open_stream(connect_request(loopback_v4(), port));
    if (!stream) co_return stream.error().message();
    asio::co_spawn(executor, hold(std::move(*stream), resets), asio::detached);
  }
  co_return std::string();
}

// One stream to `target`: writes `data`, half-closes, and returns what came
// back, or the reset's text.
asio::awaitable<std::string> round_trip(cloak::MuxConnection mux, base::Destination target, std::uint16_t port,
                                        std::string data) {
  auto stream = co_await mux.open_stream(connect_request(target, port));
  if (!stream) co_return stream.error().message();
  (void)co_await stream->write(base::Bytes(data.begin(), data.end()));
  (void)co_await stream->shutdown_write();
  std::string back;
  for (;;) {
    auto chunk = co_await stream->read();
    if (chunk.is_reset()) co_return chunk.error().message();
    if (chunk.is_end()) co_return back;
    auto b = chunk.chunk().bytes();
    back.append(b.begin(), b.end());
  }
}

// A listener whose accept queue is full and never drained: the kernel drops
// further SYNs to it, so connects to it stay pending.
struct NeverAccepts {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  asio::ip::tcp::socket filler{io};
  NeverAccepts() {
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

cloak::TransportParams as_other_user(cloak::TransportParams params) {
  params.uuid = *crypto::parse_uuid(kOtherUser);
  return params;
}

// 256 descriptors: one user's 2 x 300 streams to a target that never
// accepts would hold 600 pending sockets; the server resets what is past the
// user's share, and the other user's new handshake and stream go through.
TEST(TunnelServerLimits, OneUserAtTheLimitLeavesTheOthersServed) {
  ClientSide client;
  NeverAccepts target;
  std::optional<ServerUnderTest> server;
  server.emplace(ServerMode::Standard, "connect_timeout_secs = 120\nallow_loopback_targets = true", "", 256);
  auto resets = std::make_shared<std::atomic<int>>(0);
  constexpr int kPerConnection = 300;
  std::vector<cloak::MuxConnection> hostile;
  for (int i = 0; i < 2; ++i) {
    auto mux = client.run(dial_wide(server->params()));
    ASSERT_TRUE(mux);
    hostile.push_back(*mux);
    EXPECT_EQ(client.run(flood(*mux, target.port(), kPerConnection, resets)), "");
  }
  // At most half of the descriptors may stay with this user.
  for (int i = 0; i < 200 && *resets < 2 * kPerConnection - 128; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(*resets, 2 * kPerConnection - 128);
  EXPECT_LT(*resets, 2 * kPerConnection);  // and some are still held
  auto line = server->wait_for_line(" refused: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("this user holds its limit of "), std::string::npos) << *line;

  auto other = client.run(dial_wide(as_other_user(server->params())));
  ASSERT_TRUE(other);
  EXPECT_EQ(client.run(round_trip(*other, loopback_v4(), client.echo().port(), "still served")), "still served");
  // The user at the limit gets resets, not a broken connection.
  EXPECT_TRUE(hostile[0].is_alive());
  EXPECT_EQ(client.run(round_trip(hostile[0], loopback_v4(), client.echo().port(), "x")), reset_text());
  // The server's end resets every held stream; wait for them on the client's threads.
  hostile.clear();
  server.reset();
  for (int i = 0; i < 200 && g_held > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_held, 0);
}

// Opens `count` Connect streams to `port` and hands them over.
asio::awaitable<std::vector<cloak::MuxStream>> open_many(cloak::MuxConnection mux, std::uint16_t port, int count) {
  std::vector<cloak::MuxStream> out;
  for (int i = 0; i < count; ++i) {
    auto stream = co_await mux.open_stream(connect_request(loopback_v4(), port));
    if (!stream) break;
    out.push_back(std::move(*stream));
  }
  co_return out;
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The count once the server has finished starting: its worker threads
// open their descriptors after it listens, so a count taken at once can be
// short by a few under load.
std::size_t settled_descriptors_of(pid_t pid) {
  std::size_t last = descriptors_of(pid);
  for (int same = 0, i = 0; same < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = descriptors_of(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Connects pending for a client that has gone end within a second or so,
// not at connect_timeout_secs: their sockets are the descriptors others need.
TEST(TunnelServerLimits, PendingConnectsEndWithTheirClient) {
  ClientSide client;
  NeverAccepts target;
  ServerUnderTest server(ServerMode::Standard, "connect_timeout_secs = 120");
  {
    // A first connection brings up whatever the server opens lazily.
    auto warm = client.run(dial_wide(server.params()));
    ASSERT_TRUE(warm);
  }
  const std::size_t idle = settled_descriptors_of(server.pid());
  {
    auto mux = client.run(dial_wide(server.params()));
    ASSERT_TRUE(mux);
    auto streams = client.run(open_many(*mux, target.port(), 200));
    ASSERT_EQ(streams.size(), 200u);
    for (int i = 0; i < 200 && descriptors_of(server.pid()) < idle + 200; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GE(descriptors_of(server.pid()), idle + 200);
  }
  // Well within the 120 s connect timeout; generous for a sanitized build on a busy machine.
  for (int i = 0; i < 600 && descriptors_of(server.pid()) > idle; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LE(descriptors_of(server.pid()), idle);
}

// 128 descriptors and more plain TCP connections than that: accept fails
// with EMFILE, says so once and waits; once they go, handshakes work again.
// The pending-handshake bound is lifted, or it would close them first.
TEST(TunnelServerLimits, AcceptAtTheDescriptorLimitBacksOffQuietly) {
  ClientSide client;
  ServerUnderTest server(ServerMode::Standard, "[limits]\nhandshakes = 1000", "", 128);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> crowd;
  for (int i = 0; i < 150; ++i) {
    crowd.emplace_back(io);
    crowd.back().connect({asio::ip::address_v4::loopback(), server.port()});
  }
  // Ten quiet seconds per line: a spinning loop prints thousands meanwhile.
  EXPECT_EQ(server.count_lines("accept failed", 2s), 1u);
  crowd.clear();
  auto dialed = client.run(dial(server.params(), true));
  EXPECT_EQ(dialed.error, "");
}

// How many of `sockets` the server closes: waits up to `limit` for the
// first, then a little for any other (bounds on waits, not measurements).
std::size_t closed_among(std::vector<asio::ip::tcp::socket>& sockets, std::chrono::milliseconds limit) {
  std::vector<pollfd> polls;
  for (auto& socket : sockets) polls.push_back(pollfd{socket.native_handle(), POLLIN, 0});
  std::size_t closed = 0;
  for (auto wait = limit; wait.count() > 0; wait = 500ms) {
    if (::poll(polls.data(), polls.size(), static_cast<int>(wait.count())) <= 0) break;
    for (auto& p : polls) {
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char byte = 0;
      if (::recv(p.fd, &byte, 1, 0) <= 0) ++closed;
      p.fd = -1;  // looked at: poll skips it from now on
    }
  }
  return closed;
}

// Silent connections hold at most `limits.handshakes` places: one more is
// closed at once, not at the 60 s handshake timeout, and a place that is
// given back lets a tunnel client in again.
TEST(TunnelServerLimits, PendingHandshakesAreBounded) {
  ClientSide client;
  ServerUnderTest server(ServerMode::Reality, "handshake_timeout_secs = 60\n[limits]\nhandshakes = 3");
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 4; ++i) {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::address_v4::loopback(), server.port()});
  }
  // Which of the four is refused depends on the order their tasks start.
  EXPECT_EQ(closed_among(silent, 5s), 1u);
  EXPECT_TRUE(server.wait_for_line("3 handshakes pending already (limits.handshakes)"));
  silent.clear();
  // The places come back as the server sees the connections end.
  std::string error = "never dialed";
  for (int i = 0; i < 100 && !error.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    error = client.run(dial(server.params(), true)).error;
  }
  EXPECT_EQ(error, "");
}

// The kernel here gives up on a SYN after about 3 s (tcp_syn_retries = 1);
// connect_timeout_secs = 6 holds all the same. The sysctl is per network
// namespace, so the test runs again in one of its own.
TEST(TunnelServerLimits, ConnectTimeoutOutlastsTheKernelsSynRetries) {
  if (std::getenv("VORN_OWN_NETNS") == nullptr) {
    const std::string self =
        "VORN_OWN_NETNS=1 unshare --user --map-root-user --net '" +
        std::filesystem::read_symlink("/proc/self/exe").string() +
        "' --gtest_filter=TunnelServerLimits.ConnectTimeoutOutlastsTheKernelsSynRetries >/dev/null 2>&1";
    EXPECT_EQ(std::system(self.c_str()), 0) << "the run in its own namespace failed; run it with VORN_OWN_NETNS=1";
    return;
  }
  ASSERT_EQ(std::system("ip link set lo up && echo 1 >/proc/sys/net/ipv4/tcp_syn_retries"), 0);
  ClientSide client;
  NeverAccepts target;
  ServerUnderTest server(ServerMode::Standard, "connect_timeout_secs = 6");
  auto dialed = client.run(dial(server.params(), true));
  ASSERT_EQ(dialed.error, "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.run(round_trip(*dialed.mux, loopback_v4(), target.port(), "")), reset_text());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 5500ms);
  EXPECT_LT(waited, 30s);
  auto line = server.wait_for_line(" failed: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("failed: Connection timed out"), std::string::npos) << *line;
}

// An address of this host on a private network, on loopback's device.
constexpr std::string_view kPrivate = "10.213.0.1";

// Answers each connection to kPrivate with "private" and closes it.
struct PrivateTarget {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stopping{false};
  bool ok = false;
  PrivateTarget() {
    const std::string add = "ip addr replace " + std::string(kPrivate) + "/32 dev lo 2>/dev/null";
    if (std::system(add.c_str()) != 0) return;
    acceptor = asio::ip::tcp::acceptor(io, {asio::ip::make_address(kPrivate), 0});
    ok = true;
    thread = std::thread([this] {
      for (;;) {
        asio::error_code ec;
        auto s = acceptor.accept(ec);
        if (ec || stopping) return;
        asio::write(s, asio::buffer(std::string_view("private")), ec);
      }
    });
  }
  ~PrivateTarget() {
    if (!ok) return;
    // A connection wakes the blocked accept, which then sees the flag.
    stopping = true;
    asio::ip::tcp::socket wake(io);
    asio::error_code ignored;
    wake.connect(acceptor.local_endpoint(), ignored);
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(TunnelServerLimits, TargetPolicyRefusesLoopbackAndPrivateUnlessAllowed) {
  ClientSide client;
  PrivateTarget private_target;
  if (!private_target.ok) GTEST_SKIP() << "cannot add a private address to lo here";
  const auto echo = client.echo().port();
  const auto domain = base::Destination::domain("localhost");
  const auto v6_loopback = base::Destination::ipv6(asio::ip::address_v6::loopback());
  const auto mapped =
      base::Destination::ipv6(asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback()));
  const auto unspecified = base::Destination::ipv4(asio::ip::address_v4::any());
  const auto priv = base::Destination::ipv4(asio::ip::make_address_v4(kPrivate));
  const struct {
    std::string top;
    bool loopback_allowed, private_allowed;
  } cases[] = {
      {"", false, false},
      {"allow_loopback_targets = true", true, false},
      {"allow_private_targets = true", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top.empty() ? "defaults" : c.top);
    // An empty `top` would get the test defaults: name both switches.
    ServerUnderTest server(ServerMode::Standard,
                           c.top.empty() ? "allow_loopback_targets = false\nallow_private_targets = false" : c.top);
    auto dialed = client.run(dial(server.params(), true));
    ASSERT_EQ(dialed.error, "");
    auto& mux = *dialed.mux;
    const std::string loopback_answer = c.loopback_allowed ? "hello" : reset_text();
    EXPECT_EQ(client.run(round_trip(mux, loopback_v4(), echo, "hello")), loopback_answer);
    // Resolved first, then judged: a name that means this host is loopback too.
    EXPECT_EQ(client.run(round_trip(mux, domain, echo, "hello")), loopback_answer);
    if (!c.loopback_allowed) {
      for (const auto& other : {v6_loopback, mapped, unspecified})
        EXPECT_EQ(client.run(round_trip(mux, other, echo, "hello")), reset_text())
            << base::format_destination(other, echo);
      auto line = server.wait_for_line("loopback target refused: ");
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("loopback target refused: 127.0.0.1 (allow_loopback_targets is off)"), std::string::npos)
          << *line;
    }
    EXPECT_EQ(client.run(round_trip(mux, priv, private_target.port(), "")),
              c.private_allowed ? "private" : reset_text());
    if (!c.private_allowed) {
      auto line = server.wait_for_line("private target refused: ");
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("private target refused: 10.213.0.1 (allow_private_targets is off)"), std::string::npos)
          << *line;
    }
  }
}

}  // namespace
}  // namespace vorn::test
