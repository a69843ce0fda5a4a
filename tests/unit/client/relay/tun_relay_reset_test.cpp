// Resets between a TUN mode TCP flow and its far side, through the relays
// the client runs for it: the program's RST (a segment into the stack)
// reaches the target, or the tunnel stream, as a reset; the target's or the
// stream's reset reaches the program as RST. The program is played by
// segments fed to a real TcpStack; the tunnel by a real multiplexed pair.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "../../cloak/stream_fixture.hpp"
#include "base/clock.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/tun_relays.hpp"
#include "cloak/mux_connection.hpp"
#include "tun/tcp_stack.hpp"
#include "wine.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using base::use_tuple;
using namespace tun::tcp_flag;
using namespace std::chrono_literals;

const tun::Ipv4Endpoint kApp{0x0A070002, 40000};
const tun::Ipv4Endpoint kRemote{0xC6120005, 443};
constexpr std::uint32_t kAppIsn = 7000;

// The program's side: one connection through the stack, its segments built
// here. The stack's answers collect in `sent`.
struct Program {
  base::ManualClock clock;
  tun::TcpStack stack{1500, clock};
  std::vector<platform::TunPacket> sent;
  std::shared_ptr<tun::TcpFlowPipe> pipe;
  std::uint32_t isn = 0;
  std::uint32_t next = 1;  // the program's next sequence number, relative

  Program() {
    feed(kSyn, 0);
    stack.start_offer(sent);
    isn = stack.find(tun::FourTuple{kApp, kRemote})->isn();
    feed(kAck, 1);
    sent.clear();
  }
  void feed(std::uint8_t flags, std::uint32_t seq, std::string_view payload = {}) {
    const base::ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    const tun::TcpSegment segment{kApp, kRemote, kAppIsn + seq, isn + 1, flags, bytes, std::nullopt, std::nullopt};
    const base::Bytes datagram = tun::build_tcp_segment(segment);
    const auto ip = tun::parse_ipv4(datagram);
    const auto tcp = tun::parse_tcp(ip->payload);
    if (auto accepted = stack.on_segment(*ip, *tcp, sent)) pipe = accepted->pipe;
  }
  void send(std::string_view payload) {
    feed(kAck | kPsh, next, payload);
    next += static_cast<std::uint32_t>(payload.size());
  }
  void fin() { feed(kFin | kAck, next++); }
  void rst() { feed(kRst | kAck, next); }
  bool was_sent(std::uint8_t flag) const {
    for (const platform::TunPacket& packet : sent) {
      if (tun::parse_tcp(tun::parse_ipv4(*packet)->payload)->flags & flag) return true;
    }
    return false;
  }
  std::size_t payload_sent() const {
    std::size_t n = 0;
    for (const platform::TunPacket& packet : sent)
      n += tun::parse_tcp(tun::parse_ipv4(*packet)->payload)->payload.size();
    return n;
  }
};

// Runs the loop and the stack's wake-ups until `done`; a hang guard, not a
// timing check.
void run_until(asio::io_context& io, Program& program, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_for(5ms);
    program.stack.on_wakeups(program.sent);
  }
  ASSERT_TRUE(done());
}

// "<eof>", "<reset>" or the error's text, after what was read.
asio::awaitable<void> read_to_end(tcp::socket& s, std::optional<std::string>& out) {
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    got.append(buf.data(), n);
    if (!ec) continue;
    if (ec == asio::error::eof) got += "<eof>";
    else if (ec == asio::error::connection_reset) got += "<reset>";
    else got += "<" + ec.message() + ">";
    out = got;
    co_return;
  }
}

asio::awaitable<void> relay_direct_into(tun::TunTcpStream& app, tcp::socket& dest, std::optional<DirectStatus>& out) {
  out = co_await relay_direct(app, dest);
}

TEST(TunRelayReset, DirectPath) {
  for (const bool program_resets : {true, false}) {
    SCOPED_TRACE(program_resets ? "the program resets" : "the target resets");
    // Wine closes gracefully despite a zero linger: the target cannot reset there.
    if (!program_resets && vorn::test::running_under_wine()) continue;
    vorn::test::LoopbackPair net;
    asio::io_context& io = net.io;
    Program program;
    tun::TunTcpStream app(io.get_executor(), program.pipe);
    tcp::socket& dest = net.client;
    tcp::socket& target = net.server;
    std::optional<DirectStatus> status;
    asio::co_spawn(io, relay_direct_into(app, dest, status), asio::detached);
    std::optional<std::string> at_target;
    asio::co_spawn(io, read_to_end(target, at_target), asio::detached);
    if (program_resets) {
      program.send("request");
      program.rst();
      run_until(io, program, [&] { return at_target.has_value(); });
      EXPECT_EQ(at_target.value_or("<nothing>"), "request<reset>") << "the program's RST reaches the target as a reset";
    } else {
      target.set_option(asio::socket_base::linger(true, 0));
      target.close();
      run_until(io, program, [&] { return status.has_value(); });
      run_until(io, program, [&] { return program.was_sent(kRst) || program.was_sent(kFin); });
      EXPECT_TRUE(program.was_sent(kRst)) << "the target's reset reaches the program as RST";
      EXPECT_FALSE(program.was_sent(kFin));
    }
    run_until(io, program, [&] { return status.has_value(); });
    EXPECT_TRUE(status && !*status) << "a reset is no clean end";
  }
}

// The tunnel: a client-role multiplexer relays, the test serves through a
// server-role one.
struct Tunnel {
  cloak::fixture::StreamPair pair;
  std::optional<cloak::MuxConnection> client{cloak::start_mux(pair.client(), {})};
  std::optional<cloak::MuxConnection> server{cloak::start_mux(pair.server(), server_options())};
  static cloak::MuxOptions server_options() {
    cloak::MuxOptions o;
    o.role = cloak::MuxRole::Server;
    return o;
  }
};

// The stream's data up to its end, then "<fin>" or "<reset>".
asio::awaitable<std::string> drain(cloak::MuxStream& s) {
  std::string out;
  for (;;) {
    auto r = co_await s.read();
    if (r.is_reset()) co_return out + "<reset>";
    if (r.is_end()) co_return out + "<fin>";
    out.append(r.chunk().bytes().begin(), r.chunk().bytes().end());
  }
}

asio::awaitable<void> keep_writing(cloak::MuxStream& s) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const std::string chunk(1024, 'd');
  for (;;) {
    if (!co_await s.write(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()))) co_return;
    pause.expires_after(2ms);
    co_await pause.async_wait(use_tuple);
  }
}

// Serving: Drain reads the stream to its end. Reset drops it unfinished at
// once. DownloadAfterFin reads to the client's FIN, then keeps sending until
// the client is gone.
enum class Serving { Drain, Reset, DownloadAfterFin };

asio::awaitable<void> serve(cloak::MuxConnection& server, Serving how, std::optional<std::string>& seen) {
  using namespace asio::experimental::awaitable_operators;
  auto s = co_await server.accept_stream();
  if (!s) co_return;
  (void)co_await s->read();  // the request
  if (how == Serving::Reset) {
    seen = std::string();
    co_return;  // dropping the unfinished stream resets it
  }
  std::string got = co_await drain(*s);
  if (how == Serving::DownloadAfterFin) {
    auto ended = co_await (keep_writing(*s) || s->wait_peer_gone());
    got += ended.index() == 1 && std::get<1>(ended) ? "<gone>" : "<still there>";
  }
  seen = got;
}

asio::awaitable<void> relay_tunnel_into(tun::TunTcpStream& app, Tunnel& tunnel, std::optional<DirectStatus>& out) {
  base::Bytes request{'r', 'e', 'q'};  // named: g++ 12 mishandles temporaries of a co_await expression
  auto stream = co_await tunnel.client->open_stream(std::move(request));
  EXPECT_TRUE(stream.ok());
  if (!stream) co_return;
  out = co_await relay_tunnel(app, *stream, std::nullopt, AppInput::Open);
}

TEST(TunRelayReset, TunnelPath) {
  const struct {
    Serving how;
    bool fin_first;
    const char* name;
    const char* seen;
  } cases[] = {
      {Serving::Drain, false, "the program resets", "request<reset>"},
      {Serving::DownloadAfterFin, true, "the program resets after its FIN, the download still coming",
       "request<fin><gone>"},
      {Serving::Reset, false, "the stream is reset", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel;
    asio::io_context& io = tunnel.pair.net.io;
    Program program;
    tun::TunTcpStream app(io.get_executor(), program.pipe);
    std::optional<std::string> seen;
    std::optional<DirectStatus> status;
    asio::co_spawn(io, serve(*tunnel.server, c.how, seen), asio::detached);
    asio::co_spawn(io, relay_tunnel_into(app, tunnel, status), asio::detached);
    if (c.how == Serving::Reset) {
      run_until(io, program, [&] { return status.has_value(); });
      EXPECT_TRUE(program.was_sent(kRst)) << "the stream's reset reaches the program as RST";
      EXPECT_FALSE(program.was_sent(kFin));
    } else {
      program.send("request");
      if (c.fin_first) {
        program.fin();
        run_until(io, program, [&] { return program.payload_sent() > 0; });  // the download is coming
      }
      program.rst();
      run_until(io, program, [&] { return seen.has_value(); });
      EXPECT_EQ(seen.value_or("<nothing>"), c.seen);
      run_until(io, program, [&] { return status.has_value(); });
      EXPECT_TRUE(status && !*status) << "a reset is no clean end";
    }
    tunnel.client.reset();
    tunnel.server.reset();
    io.restart();
    io.run_for(20ms);
  }
}

}  // namespace
}  // namespace vorn::client
