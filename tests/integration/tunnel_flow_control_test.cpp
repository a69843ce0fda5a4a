// Per-stream flow control end to end: a paused download and a small echo on
// the same tunnel connection, through the proxy port of the running client
// and the reference server, with the server's offer on and off.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tunnel_rig.hpp"

namespace vorn::test {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDownload = 64 * 1024 * 1024;

// Appends what arrives to `out` until `n` bytes are there (0: until the
// peer's end) or `quiet` passes with nothing arriving. Asio's blocking reads
// wait on past a socket time-out, so this polls the descriptor itself.
void receive(tcp::socket& s, std::string& out, std::size_t n, std::chrono::milliseconds quiet) {
  char buf[65536];
  while (n == 0 || out.size() < n) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
    const std::size_t want = n == 0 ? sizeof buf : std::min(sizeof buf, n - out.size());
    const auto got = ::recv(s.native_handle(), buf, want, 0);
    if (got <= 0) return;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

// A SOCKS5 CONNECT to 127.0.0.1:port through the proxy port.
bool socks_connect(tcp::socket& s, unsigned short proxy, unsigned short port) {
  asio::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), proxy}, ec);
  if (ec) return false;
  const std::string request = bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
  asio::write(s, asio::buffer(request), ec);
  std::string reply(12, '\0');
  asio::read(s, asio::buffer(reply), ec);
  return !ec && reply.substr(0, 4) == bytes({5, 0, 5, 0});
}

// Echoes what one connection sends until its end.
class Echo {
 public:
  Echo() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      asio::error_code ec;
      acceptor_.accept(s, ec);
      char buf[256];
      while (!ec) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (!ec) asio::write(s, asio::buffer(buf, n), ec);
      }
    });
  }
  ~Echo() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Outcome {
  std::string echoed;
  Clock::duration took{};
  bool download_whole = false;
};

// One pooled connection, so both flows share it. The download is read a
// little, then left unread long enough to back up the whole path; the echo
// runs beside it; then the download is read to its end.
Outcome paused_download_beside_echo(const std::string& server_extra) {
  Rig rig(server_extra, "pool_max_size = 1\n");
  Outcome out;
  if (rig.proxy_port == 0) return out;
  Origin origin;
  Echo echo;
  asio::io_context io;

  tcp::socket down(io);
  down.open(tcp::v4());
  down.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  if (!socks_connect(down, rig.proxy_port, origin.port())) return out;
  const std::string get = "GET /" + std::to_string(kDownload) + " HTTP/1.0\r\n\r\n";
  asio::error_code ec;
  asio::write(down, asio::buffer(get), ec);
  std::string received(256 * 1024, '\0');
  asio::read(down, asio::buffer(received), ec);
  if (ec) return out;
  std::this_thread::sleep_for(std::chrono::seconds(1));

  tcp::socket small(io);
  if (!socks_connect(small, rig.proxy_port, echo.port())) return out;
  const auto start = Clock::now();
  asio::write(small, asio::buffer(std::string("hello")), ec);
  receive(small, out.echoed, 5, std::chrono::seconds(2));
  out.took = Clock::now() - start;
  small.close();

  receive(down, received, 0, std::chrono::seconds(20));
  const auto head_end = received.find("\r\n\r\n");
  out.download_whole = head_end != std::string::npos && received.substr(head_end + 4) == body_of(kDownload);
  return out;
}

TEST(TunnelFlowControl, PausedDownloadLeavesTheEchoBesideItPrompt) {
  const Outcome out = paused_download_beside_echo("");
  EXPECT_EQ(out.echoed, "hello");
  EXPECT_LT(out.took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(out.took).count() << " ms";
  EXPECT_TRUE(out.download_whole) << "the paused download resumes and ends whole";
}

// The server's offer turned off: the connection waits for its slowest
// reader, so the echo is held up as long as the download is paused.
TEST(TunnelFlowControl, WithoutTheExtensionThePausedDownloadHoldsUpTheEcho) {
  const Outcome out = paused_download_beside_echo("stream_flow_control = false\n");
  EXPECT_EQ(out.echoed, "");
  EXPECT_GE(out.took, std::chrono::seconds(2));
  EXPECT_TRUE(out.download_whole);
}

}  // namespace
}  // namespace vorn::test
