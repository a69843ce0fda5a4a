// Flows through the whole tunnel path: the running client with its pool,
// the reference server in standard mode on loopback, and origin servers on
// loopback behind it. curl speaks SOCKS5 and HTTP to the client.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "child_process.hpp"

namespace vorn::test {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
const std::string kClient = VORN_BINARY_DIR "/vorn-client";
const std::string kServer = VORN_BINARY_DIR "/vorn-server";
const std::string kUuid = "6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13";

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// The body served for /N: N bytes of a pattern that shows misplaced bytes.
std::string body_of(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// An HTTP/1.0 origin on loopback: GET /N answers with body_of(N); any
// number of connections, one thread each.
class Origin {
 public:
  Origin() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Origin() {
    stopping_ = true;
    asio::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      tcp::socket s(io_);
      asio::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      workers_.emplace_back([sock = std::move(s)]() mutable { serve(sock); });
    }
  }
  static void serve(tcp::socket& s) {
    std::string head;
    asio::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    const auto slash = head.find('/');
    const std::size_t n = slash == std::string::npos ? 0 : std::stoul(head.substr(slash + 1));
    const std::string body = body_of(n);
    const std::string response =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n" + body;
    asio::write(s, asio::buffer(response), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

unsigned short port_after(const std::string& line, const std::string& marker) {
  const auto at = line.find(marker);
  return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(line.substr(at + marker.size())));
}

// The reference server and the client, started for one test or suite.
// `server_extra` and `client_extra` are appended to their configurations.
class Rig {
 public:
  Rig(const std::string& server_extra = "", const std::string& client_extra = "") {
    const std::string make_cert =
        std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + dir.path("certs") + "' localhost >/dev/null";
    if (std::system(make_cert.c_str()) != 0) return;
    dir.write("server.toml", "listen = \"127.0.0.1:0\"\nusers = [\"" + kUuid +
                                 "\"]\nmode = \"standard\"\ncertificate_file = \"certs/server.pem\"\n"
                                 "private_key_file = \"certs/server.key\"\n" + server_extra);
    server = std::make_unique<ChildProcess>(std::vector<std::string>{kServer, "--config", dir.path("server.toml")});
    auto started = server->out_line();
    const unsigned short server_port = started ? port_after(*started, "listening on 127.0.0.1:") : 0;
    if (server_port == 0) return;

    dir.write("client.toml", "mixed_listen = \"127.0.0.1:0\"\npool_min_size = 1\n" + client_extra +
                                 "[[upstreams]]\nid = \"edge\"\nserver = \"127.0.0.1:" + std::to_string(server_port) +
                                 "\"\nsni = \"localhost\"\nuuid = \"" + kUuid + "\"\ntrusted_cert_der_path = \"" +
                                 dir.path("certs/ca.der") + "\"\n");
    client = std::make_unique<ChildProcess>(std::vector<std::string>{kClient, "--config", dir.path("client.toml")}, "",
                                            std::vector<std::string>{"VORN_CONTROL_SOCKET=" + dir.path("ctl.sock")});
    while (auto line = client->out_line()) {
      if (auto p = port_after(*line, "split-DNS resolver listening on 127.0.0.1:")) {
        dns_port = p;
        continue;
      }
      if (auto p = port_after(*line, "listening on 127.0.0.1:")) proxy_port = p;
      if (line->rfind("vorn-client warm pool: ", 0) == 0) {
        warm_line = *line;
        break;
      }
    }
  }

  std::string proxy() const { return "127.0.0.1:" + std::to_string(proxy_port); }

  // The first standard-error line of the client that begins with `prefix`.
  std::string client_line(const std::string& prefix) {
    while (auto line = client->err_line()) {
      if (line->rfind(prefix, 0) == 0) return *line;
    }
    return "<none>";
  }

  // vornctl's JSON status of the client.
  std::string status_json() {
    ChildProcess ctl({VORN_BINARY_DIR "/vornctl", "--endpoint", dir.path("ctl.sock"), "--json", "status"});
    auto line = ctl.out_line();
    ctl.wait_exit();
    return line.value_or("<none>");
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> client;
  unsigned short proxy_port = 0;
  unsigned short dns_port = 0;
  std::string warm_line;
};

class TunnelPath : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new Rig();
    ASSERT_NE(rig_->proxy_port, 0);
    origin_ = new Origin();
  }
  static void TearDownTestSuite() {
    delete origin_;
    delete rig_;
  }

  static std::string proxy() { return rig_->proxy(); }
  static std::string url(std::size_t n, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(origin_->port()) + "/" + std::to_string(n);
  }

  static inline Rig* rig_ = nullptr;
  static inline Origin* origin_ = nullptr;
};

// curl's body, written to a file so that sizes and bytes can be compared.
std::string fetch(const TempDir& dir, std::vector<std::string> curl_args) {
  static std::atomic<int> serial{0};
  const std::string out = dir.path("body" + std::to_string(serial++));
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-o", out};
  argv.insert(argv.end(), curl_args.begin(), curl_args.end());
  ChildProcess curl(argv);
  auto status = curl.wait_exit(std::chrono::seconds(30));
  if (status != 0) return "<curl exit " + std::to_string(status.value_or(-1)) + ">";
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(TunnelPath, WarmUpReportsOneConnection) {
  EXPECT_EQ(rig_->warm_line, "vorn-client warm pool: 1 pre-handshaked VeilShroud connection(s) across 1 upstream(s)");
}

TEST_F(TunnelPath, StatusCountsTheWarmConnection) {
  const std::string status = rig_->status_json();
  EXPECT_NE(status.find("\"warm_connections\":1"), std::string::npos) << status;
  // Warm-up dials leave the health record alone: no round-trip sample yet.
  EXPECT_NE(status.find("\"last_error\":null"), std::string::npos) << status;
}

TEST_F(TunnelPath, CurlThroughSocksAndHttpGetsEveryByte) {
  const std::size_t big = 100 * 1024 * 1024 + 3;
  EXPECT_TRUE(fetch(rig_->dir, {"--socks5", proxy(), url(big)}) == body_of(big)) << "SOCKS5, address, 100 MB";
  const std::size_t n = 3 * 1024 * 1024 + 17;
  const std::string want = body_of(n);
  EXPECT_TRUE(fetch(rig_->dir, {"--socks5-hostname", proxy(), url(n, "localhost")}) == want) << "SOCKS5, name resolved by the server";
  EXPECT_TRUE(fetch(rig_->dir, {"--proxy", "http://" + proxy(), url(n)}) == want) << "HTTP proxy, plain";
  EXPECT_TRUE(fetch(rig_->dir, {"--proxy", "http://" + proxy(), "--proxytunnel", url(n)}) == want) << "HTTP CONNECT";
}

TEST_F(TunnelPath, ConcurrentFlowsShareThePool) {
  constexpr int kFlows = 20;  // more than one connection's 8 streams
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> broken;
  for (int i = 0; i < kFlows; ++i) {
    threads.emplace_back([&, i] {
      const std::size_t n = 200000 + static_cast<std::size_t>(i) * 1001;
      const std::string got = fetch(rig_->dir, {"--socks5", proxy(), url(n)});
      if (got == body_of(n)) return;
      std::lock_guard lock(mu);
      broken.push_back("flow " + std::to_string(i) + ": " + (got.size() < 40 ? got : std::to_string(got.size()) + " bytes"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(broken.empty()) << testing::PrintToString(broken);
}

TEST_F(TunnelPath, SocksUdpAssociationEchoes) {
  asio::io_context io;
  udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  echo.non_blocking(true);
  std::thread echo_thread([&] {
    std::array<char, 2048> buf;
    udp::endpoint from;
    for (int i = 0; i < 1000; ++i) {
      asio::error_code ec;
      const std::size_t n = echo.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!ec) echo.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      return;
    }
  });

  tcp::socket control(io);
  control.connect({asio::ip::make_address("127.0.0.1"), rig_->proxy_port});
  asio::write(control, asio::buffer(bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
  std::array<std::uint8_t, 12> reply{};  // method choice, then the request's reply
  asio::read(control, asio::buffer(reply));
  ASSERT_EQ(reply[0], 5);
  ASSERT_EQ(reply[1], 0);
  ASSERT_EQ(reply[3], 0) << "association refused";
  ASSERT_EQ(reply[5], 1);
  const udp::endpoint relay(asio::ip::address_v4({reply[6], reply[7], reply[8], reply[9]}),
                            static_cast<unsigned short>(reply[10] << 8 | reply[11]));
  EXPECT_EQ(relay.address().to_string(), "127.0.0.1");

  udp::socket app(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto echo_port = echo.local_endpoint().port();
  const std::string datagram =
      bytes({0, 0, 0, 1, 127, 0, 0, 1, echo_port >> 8, echo_port & 0xff}) + "game state 42";
  // Another program on the machine cannot use the association: its datagram
  // is dropped, so the echo server's single answer still reaches the app.
  udp::socket stranger(io, {asio::ip::make_address("127.0.0.2"), 0});
  stranger.send_to(asio::buffer(datagram), relay);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app.send_to(asio::buffer(datagram), relay);
  std::array<char, 2048> back{};
  udp::endpoint from;
  app.non_blocking(true);
  std::size_t n = 0;
  asio::error_code ec = asio::error::would_block;
  for (int i = 0; i < 1000 && ec == asio::error::would_block; ++i) {
    n = app.receive_from(asio::buffer(back), from, 0, ec);
    if (ec == asio::error::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(back.data(), n), datagram) << "the reply carries the echo server's address";
  echo_thread.join();
}

// A name the split-DNS resolver answers with a fake address reaches its
// origin through the tunnel under its name, which the server resolves.
TEST(TunnelDns, FakeAddressFromTheResolverTunnelsByName) {
  Rig rig("", "[dns]\nlisten = \"127.0.0.1:0\"\n");
  ASSERT_NE(rig.dns_port, 0);
  ChildProcess dig({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(rig.dns_port), "+short", "+time=2",
                    "+tries=1", "localhost", "A"});
  const auto fake = dig.out_line();
  ASSERT_TRUE(fake && fake->rfind("198.18.", 0) == 0) << fake.value_or("<none>");
  Origin origin;
  const std::string url = "http://" + *fake + ":" + std::to_string(origin.port()) + "/4000";
  EXPECT_TRUE(fetch(rig.dir, {"--socks5", rig.proxy(), url}) == body_of(4000));
  EXPECT_TRUE(fetch(rig.dir, {"--proxy", "http://" + rig.proxy(), url}) == body_of(4000));
}

// A server that promises to confirm CONNECTs and never does: the HTTP
// CONNECT waits its 10 s and fails without an HTTP response.
TEST(TunnelFaults, UnconfirmedHttpConnectFailsAfterTenSeconds) {
  Rig rig("advertise_connect_confirmation = true\n[faults]\nnever_confirm_connect = true\n");
  ASSERT_NE(rig.proxy_port, 0);
  Origin origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/5";
  EXPECT_EQ(fetch(rig.dir, {"--proxy", "http://" + rig.proxy(), "--proxytunnel", url}).rfind("<curl exit ", 0), 0u);
  EXPECT_EQ(rig.client_line("client conn ended: "),
            "client conn ended: open stream failed: open HTTP CONNECT stream: tunnel(edge) did not confirm upstream "
            "connect within 10s");
}

// Every dial fails once the server refuses the client: the third failure
// opens the breaker, which the status then reports.
TEST(TunnelFaults, RefusedDialsTripTheBreaker) {
  Rig rig("[faults]\nrefuse_auth = true\n");
  ASSERT_NE(rig.proxy_port, 0);
  EXPECT_EQ(rig.warm_line, "vorn-client warm pool: 0 pre-handshaked VeilShroud connection(s) across 1 upstream(s)");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(rig.dir, {"--socks5", rig.proxy(), "http://127.0.0.1:9/"}).rfind("<curl exit ", 0), 0u);
  EXPECT_EQ(rig.client_line("upstream health: "),
            "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s");
  const std::string status = rig.status_json();
  EXPECT_NE(status.find("\"last_error\":\"circuit breaker open\""), std::string::npos) << status;
}

// CONNECTs to a port nobody listens on: the server resets each stream and
// its connection lives on. That is no failure of the upstream: the breaker
// stays closed and the next CONNECT goes through the same upstream.
TEST(TunnelFaults, UnreachableTargetsLeaveTheBreakerClosed) {
  Rig rig;
  ASSERT_NE(rig.proxy_port, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fetch(rig.dir, {"--proxy", "http://" + rig.proxy(), "--proxytunnel", "http://127.0.0.1:9/"})
                  .rfind("<curl exit ", 0),
              0u);
  }
  EXPECT_EQ(rig.client_line("client conn ended: "),
            "client conn ended: open stream failed: open HTTP CONNECT stream: tunnel(edge) closed during HTTP CONNECT "
            "setup");
  const std::string status = rig.status_json();
  EXPECT_EQ(status.find("circuit breaker open"), std::string::npos) << status;
  Origin origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/7";
  EXPECT_EQ(fetch(rig.dir, {"--proxy", "http://" + rig.proxy(), "--proxytunnel", url}), body_of(7));
}

// SIGTERM while a client holds a connection ends the server cleanly.
TEST(TunnelFaults, ServerStopsCleanlyWithLiveConnections) {
  Rig rig;
  ASSERT_EQ(rig.warm_line, "vorn-client warm pool: 1 pre-handshaked VeilShroud connection(s) across 1 upstream(s)");
  ::kill(rig.server->pid(), SIGTERM);
  EXPECT_EQ(rig.server->wait_exit(), 0);
}

}  // namespace
}  // namespace vorn::test
