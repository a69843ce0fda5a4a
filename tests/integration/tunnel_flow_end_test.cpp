// How tunnelled flows end, seen by the application through the running
// client and the reference server: its own FIN reaches the target even when
// it comes with the request, and a tunnel that breaks off reads as a reset,
// never as the target's clean end.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"
#include "tunnel_rig.hpp"

namespace vorn::test {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using base::use_tuple;

// A loopback target on its own thread. Answer: reads to the end of its
// client's stream, answers "got N" and closes, so it shows whether the
// client's FIN arrived. Talk: sends kTalk bytes at once and keeps the
// connection open. TalkThenReset: sends them and aborts the connection once
// the test says so (reset()): an abort right after the bytes can reach the
// server before it has read any of them, and the kernel then drops them, so
// an HTTP CONNECT would never see its first answer.
enum class TargetMode { Answer, Talk, TalkThenReset };
constexpr std::size_t kTalk = 64 * 1024;

class Target {
 public:
  explicit Target(TargetMode mode) : mode_(mode), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Lets a TalkThenReset connection abort, now or as soon as it has talked.
  void reset() {
    asio::post(io_, [this] {
      reset_requested_ = true;
      reset_signal_.cancel();
    });
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s), mode_, this), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket s, TargetMode mode, Target* target) {
    if (mode == TargetMode::Answer) {
      std::array<char, 4096> buf;
      std::size_t total = 0;
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        total += n;
        if (ec) break;
      }
      const std::string reply = "got " + std::to_string(total);
      co_await asio::async_write(s, asio::buffer(reply), use_tuple);
      co_return;
    }
    const std::string talk = body_of(kTalk);
    co_await asio::async_write(s, asio::buffer(talk), use_tuple);
    if (mode == TargetMode::TalkThenReset) {
      if (!target->reset_requested_) co_await target->reset_signal_.async_wait(use_tuple);
      // An explicit close: Asio's destructor would switch the linger off again.
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
      co_return;
    }
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
    }
  }

  TargetMode mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Touched only on io_'s thread.
  asio::steady_timer reset_signal_{io_, asio::steady_timer::time_point::max()};
  bool reset_requested_ = false;
  std::thread thread_;
};

std::string socks_connect_request(unsigned short port) {
  return bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
}
const std::string kSocksGranted = bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 0});

// A client that sends its CONNECT and its FIN together, within the 50 ms in
// which the proxy waits for early data: the FIN must reach the target, and
// every such flow must end, or their streams would fill the pool.
TEST(TunnelFlowEnd, FinWithTheRequestReachesTheTarget) {
  Rig rig;
  ASSERT_NE(rig.proxy_port, 0);
  Target target(TargetMode::Answer);
  asio::io_context io;
  for (int i = 0; i < 40; ++i) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), rig.proxy_port});
    asio::write(s, asio::buffer(socks_connect_request(target.port())));
    s.shutdown(tcp::socket::shutdown_send);
    const std::string got = read_until_end(s, 1s);
    ASSERT_EQ(got, kSocksGranted + "got 0<eof>") << "flow " << i;
  }
  Origin origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/5000";
  EXPECT_TRUE(fetch(rig.dir, {"--socks5", rig.proxy(), url}) == body_of(5000)) << "a normal flow afterwards";
}

enum class Proxy { Socks5, HttpConnect };
enum class Break { ServerKilled, TargetReset };

// Opens a tunnelled flow to the target and reads the proxy's answer to it.
bool open_flow(tcp::socket& s, unsigned short proxy_port, Proxy proxy, unsigned short target_port) {
  s.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
  std::string expected;
  if (proxy == Proxy::Socks5) {
    asio::write(s, asio::buffer(socks_connect_request(target_port)));
    expected = kSocksGranted;
  } else {
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\n\r\n";
    asio::write(s, asio::buffer(request));
    expected = "HTTP/1.1 200 Connection Established\r\n\r\n";
  }
  std::string answer(expected.size(), '\0');
  asio::error_code ec;
  asio::read(s, asio::buffer(answer), ec);
  return !ec && answer == expected;
}

// The application holds part of an answer when the tunnel breaks off: the
// server process dies (the tunnel connection goes), or the target aborts
// (the server resets the stream). Either way it must see a reset, not the
// FIN that would pass the part for the whole.
TEST(TunnelFlowEnd, BrokenTunnelResetsTheApplication) {
  const struct {
    Proxy proxy;
    Break how;
    const char* name;
  } cases[] = {
      {Proxy::Socks5, Break::ServerKilled, "SOCKS5, server killed"},
      {Proxy::HttpConnect, Break::ServerKilled, "HTTP CONNECT, server killed"},
      {Proxy::Socks5, Break::TargetReset, "SOCKS5, target reset"},
      {Proxy::HttpConnect, Break::TargetReset, "HTTP CONNECT, target reset"},
  };
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_NE(rig.proxy_port, 0);
    Target target(c.how == Break::ServerKilled ? TargetMode::Talk : TargetMode::TalkThenReset);
    asio::io_context io;
    tcp::socket s(io);
    ASSERT_TRUE(open_flow(s, rig.proxy_port, c.proxy, target.port())) << c.name;
    if (c.how == Break::TargetReset) target.reset();
    std::string got;
    if (c.how == Break::ServerKilled) {
      got.resize(kTalk);
      asio::read(s, asio::buffer(got));
      rig.server->kill();
    }
    got += read_until_end(s, 10s);
    const std::size_t mark = got.rfind('<');  // the body never holds one
    EXPECT_EQ(got.substr(mark), "<reset>") << c.name;
    EXPECT_TRUE(got.substr(0, mark) == body_of(kTalk).substr(0, mark)) << c.name << ": the bytes that came are intact";
  }
}

}  // namespace
}  // namespace vorn::test
