// The local proxy port (SOCKS5 and HTTP), against the running client:
// replies byte for byte, refusals, and curl reaching servers on loopback
// through routes that go direct.
#include <gtest/gtest.h>

#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "child_process.hpp"

namespace vorn::test {
namespace {

using asio::ip::tcp;
// Starts one client for the whole suite and sends SOCKS5 and HTTP requests to its proxy port, by
// hand or through curl. The target picks the outcome: loopback goes direct, names under
// blocked.example are blocked, and what no rule matches goes to an upstream whose dial fails at
// once. exchange shows what the peer receives, and next_end_report shows the reason the client
// logs. The tests share that client's error stream, so a line read by one is gone for the next.
const std::string kClient = VORN_BINARY_DIR "/vorn-client";

// Taking int lets byte values above 127, such as 0xFF, stand in the braces; in a list of signed
// char they would be a narrowing error.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

class ProxyPort : public testing::Test {
 protected:
  // Runs once before the first test, so the directory, client and port are static and outlive each
  // fixture object.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The upstream's identity is unusable, so every tunnel dial fails at once.
    auto cfg =
        dir_->write("c.toml",
                    "mixed_listen = \"127.0.0.1:0\"\n"
                    "[[upstreams]]\nid = \"edge\"\nserver = \"127.0.0.1:9\"\nsni = \"s\"\nuuid = \"u\"\n"
                    "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"
                    "[[routing.rules]]\nmatch_cidr = [\"127.0.0.0/8\"]\naction = { kind = \"direct\" }\n"
                    "[[routing.rules]]\nmatch_domain_suffix = [\"blocked.example\"]\naction = { kind = \"block\" }\n");
    client_ = new ChildProcess({kClient, "--config", cfg}, "", {"VORN_CONTROL_SOCKET=" + dir_->path("ctl.sock")});
    // All four lines must arrive, and reading goes on after the port is found. A missing line is a
    // fatal failure.
    for (int i = 0; i < 4; ++i) {
      auto line = client_->out_line();
      ASSERT_TRUE(line);
      const std::string listening = "listening on 127.0.0.1:";
      if (auto at = line->find(listening); at != std::string::npos)
        port_ = static_cast<unsigned short>(std::stoi(line->substr(at + listening.size())));
    }
  }
  static void TearDownTestSuite() {
    // The client goes before the directory that holds its configuration and control socket.
    delete client_;
    delete dir_;
  }

  // Sends `request` and returns everything the proxy writes until it closes.
  static std::string exchange(const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::error_code ec;
    asio::write(s, asio::buffer(request), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);  // a cut-short request ends here
    std::string reply;
    // Reads until an error, which is normally the end of the stream, so ec is not checked and the
    // reply keeps whatever came before.
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return reply;
  }

  // The next "client conn ended" line, skipping start-up lines.
  static std::string next_end_report() {
    while (auto line = client_->err_line()) {
      if (line->rfind("client conn ended: ", 0) == 0) return *line;
    }
    // Matches no expected report, so a missing line fails the comparison with readable text.
    return "<none>";
  }

  static inline TempDir* dir_ = nullptr;
  static inline ChildProcess* client_ = nullptr;
  static inline unsigned short port_ = 0;
};

// The last eight bytes of a 12-byte refusal. For BIND the full answer is 05 00 for the method
// choice, 05 07 for version and reply code, then these: the reserved byte, the address type, four
// address bytes and two port bytes.
const std::string kFail = bytes({0x00, 0x01, 0, 0, 0, 0, 0, 0});  // ATYP 1, 0.0.0.0:0 after REP/RSV

TEST_F(ProxyPort, NegotiationRefusalsAreByteExact) {
  EXPECT_EQ(exchange(bytes({5, 1, 2})), bytes({5, 0xFF})) << "username/password only";
  EXPECT_EQ(exchange(bytes({5, 0})), bytes({5, 0xFF})) << "no methods";
  EXPECT_EQ(exchange(bytes({4, 1, 0, 80, 127, 0, 0, 1, 0})), "") << "version 4 is not sniffed as SOCKS5";
  // Greeting and request go out in one write, so the client must keep the bytes that follow the
  // greeting it has just parsed.
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80})), bytes({5, 0, 5, 7}) + kFail) << "BIND";
  // Fifteen zeros and the 1 that follows form the 16 address bytes of ::1; 0, 80 is the port.
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80})),
            bytes({5, 0, 5, 4}) + kFail)
      << "IPv6 target";
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 0, 1, 198, 18, 0, 9, 1, 187})), bytes({5, 0, 5, 4}) + kFail)
      << "a fake address never handed out";
  std::string blocked = "ads.blocked.example";
  // A name is preceded by its length, here 19, and the port is 1 * 256 + 187 = 443. The suffix
  // rule matches, and the reply code is 2, not allowed by the rules.
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(blocked.size())}) + blocked + bytes({1, 187})),
            bytes({5, 0, 5, 2}) + kFail);
}

// A name from the network cannot split a line or reach the terminal raw.
TEST_F(ProxyPort, HostileNamesAreEscapedInRouteLines) {
  // Written raw, the newline would start a second line that looks like a real route report. The
  // blocked suffix settles the request without any dial.
  std::string name = "hostile\nroute 192.0.2.1:80 -> direct\x1b[2J\x7f.blocked.example";
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({1, 187})),
            bytes({5, 0, 5, 2}) + kFail);
  std::optional<std::string> line;
  // Passes over lines left by earlier tests until the one for this name; if the output ends first,
  // the assertion below catches the empty value.
  while ((line = client_->err_line()) && line->rfind("route hostile", 0) != 0) {
    EXPECT_NE(line->rfind("route 192.0.2.1", 0), 0u) << "forged line";
  }
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "route hostile\\x0aroute 192.0.2.1:80 -> direct\\x1b[2J\\x7f.blocked.example:443 -> block");
}

TEST_F(ProxyPort, ProtocolErrorsAreReported) {
  // The third byte of the request is reserved and must be 0; here it is 1.
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 1, 1, 127, 0, 0, 1, 0, 80})), bytes({5, 0, 5, 1}) + kFail);
  EXPECT_EQ(next_end_report(), "client conn ended: invalid SOCKS5 request");
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 0, 5})), bytes({5, 0, 5, 8}) + kFail);
  EXPECT_EQ(next_end_report(), "client conn ended: unsupported SOCKS5 ATYP 0x05");
  // A name of length zero gets no request reply, just the method choice already sent. The same
  // goes for the next case, where the address stops after one of its four bytes.
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 0, 3, 0})), bytes({5, 0}));
  EXPECT_EQ(next_end_report(), "client conn ended: invalid SOCKS5 domain length");
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 0, 1, 127})), bytes({5, 0}));
  EXPECT_EQ(next_end_report(), "client conn ended: early eof");
  std::string name = "game.example";
  // No rule matches this name, so the default action tries the upstream and the failure comes back
  // as the general code 1.
  EXPECT_EQ(exchange(bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({1, 187})),
            bytes({5, 0, 5, 1}) + kFail);
  EXPECT_EQ(next_end_report(),
            "client conn ended: open stream failed: open SOCKS TCP stream: tunnel(edge) failed: open SOCKS TCP stream: "
            "acquire upstream: invalid UUID: expected 32 hex chars (with or without hyphens)");
}

TEST_F(ProxyPort, CurlReachesALoopbackServerDirect) {
  asio::io_context io;
  tcp::acceptor server(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The lambda uses io and server by reference, so the thread is joined before they go out of
  // scope.
  std::thread serve([&] {
    tcp::socket s(io);
    server.accept(s);
    std::string request;
    asio::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    asio::write(s, asio::buffer(std::string("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")), ec);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + "/";
  ChildProcess curl(
      {"/usr/bin/curl", "-sS", "--max-time", "10", "--socks5", "127.0.0.1:" + std::to_string(port_), url});
  EXPECT_EQ(curl.out_line(), std::nullopt) << "no newline in the body";
  EXPECT_EQ(curl.wait_exit(), 0);
  serve.join();
}

// A one-shot origin server on loopback that records the request head.
class Origin {
 public:
  // The acceptor is listening before the thread exists, so port() is valid at once and an early
  // connection waits in the queue. The thread starts in the constructor body, when all members,
  // head_ included, are built.
  Origin() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      asio::error_code ec;
      asio::read_until(s, asio::dynamic_buffer(head_), "\r\n\r\n", ec);
      asio::write(s, asio::buffer(std::string("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")), ec);
    });
  }
  ~Origin() { join(); }
  void join() {
    // The check makes join repeatable: tests call it themselves and the destructor calls it again.
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  // The thread fills head_ without a lock, so read it only after join().
  const std::string& head() const { return head_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string head_;
};

TEST_F(ProxyPort, HttpProxyPlainAndConnectReachLoopbackDirect) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
  {
    Origin origin;
    ChildProcess curl({"/usr/bin/curl", "-sS", "--max-time", "10", "--proxy", proxy, origin.url("/a?b")});
    EXPECT_EQ(curl.wait_exit(), 0);
    origin.join();
    // Curl sends a proxy the whole URL in the request line; the origin must see only the path and
    // query, /a?b.
    EXPECT_EQ(origin.head().rfind("GET /a?b HTTP/1.1\r\n", 0), 0u) << origin.head();
  }
  {
    Origin origin;
    // --proxytunnel makes curl use CONNECT even for a plain http URL, so its request travels
    // inside the tunnel.
    ChildProcess curl({"/usr/bin/curl", "-sS", "--max-time", "10", "--proxytunnel", "--proxy", proxy, origin.url()});
    EXPECT_EQ(curl.wait_exit(), 0);
    origin.join();
    EXPECT_EQ(origin.head().rfind("GET / HTTP/1.1\r\n", 0), 0u) << origin.head();
  }
}

// Leading zeros do not make a port a name: the target is the address, and
// its loopback route goes direct.
TEST_F(ProxyPort, HttpConnectPortWithLeadingZeros) {
  Origin origin;
  const std::string target = "127.0.0.1:00" + std::to_string(origin.port());
  const std::string got = exchange("CONNECT " + target + " HTTP/1.1\r\n\r\nGET /zero HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  if (got.empty()) {
    asio::io_context io;  // never reached: free the origin's accept
    // The temporary socket closes right away, so the origin's read ends too and join() can return.
    tcp::socket(io).connect({asio::ip::make_address("127.0.0.1"), origin.port()});
  }
  origin.join();
  EXPECT_EQ(origin.head(), "GET /zero HTTP/1.0\r\n\r\n");
}

TEST_F(ProxyPort, HttpProxyRefusalsAreByteExact) {
  EXPECT_EQ(exchange("GET http://ads.blocked.example/ HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchange("GET https://example.com/ HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchange("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchange("CONNECT 198.18.0.77:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchange("CONNECT [::1]:0 HTTP/1.1\r\n\r\n"), "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n")
      << "an IPv6 target, whatever its port";
  // 9001 bytes without a line end never make a complete request head.
  EXPECT_EQ(exchange("G" + std::string(9000, 'x')), "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n");
  // The request line names no host, so the target comes from the Host header. The failed dial
  // gives no HTTP answer and shows up only in the report.
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: game.example\r\n\r\n"), "");
  EXPECT_EQ(
      next_end_report(),
      "client conn ended: open stream failed: open HTTP proxy stream: tunnel(edge) failed: open HTTP proxy stream: "
      "acquire upstream: invalid UUID: expected 32 hex chars (with or without hyphens)");
}

}  // namespace
}  // namespace vorn::test
