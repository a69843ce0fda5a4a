// vorn-server with a masquerade origin, probed as an outsider would with curl
// and openssl s_client: every hello that is not the tunnel client's, and a
// replay of a real client's, reaches a TLS origin (openssl s_server)
// untouched, in reality mode and in standard mode with `masquerade_tls`, so
// the prober gets that origin's certificate and answers; bytes that cannot
// be a tunnel client's are handed over at once, not at the handshake
// timeout. In standard mode a session that does not authenticate is
// answered by the origin's plain HTTP side inside the server's own TLS.
// Tunnel clients still get in, and a prober that stays open after the
// origin closed is cut off.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>

#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/bytes.hpp"

#include "base/use_tuple.hpp"
#include "tunnel_peers.hpp"

namespace vorn::test {
namespace {

using base::use_tuple;

// Output and exit status of a shell command, both output streams together.
struct Ran {
  std::string output;
  int status = -1;
};

Ran run(const std::string& command) {
  Ran out;
  FILE* pipe = ::popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.output.append(buf, n);
  out.status = ::pclose(pipe);
  return out;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// A plain HTTP origin: answers each request with the request line it saw.
asio::awaitable<void> answer_http(asio::ip::tcp::socket socket) {
  std::string request;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", use_tuple);
  if (ec) co_return;
  const std::string body = "origin saw: " + request.substr(0, request.find("\r\n")) + "\n";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(response), use_tuple);
  asio::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> serve_http(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer_http(std::move(socket)), asio::detached);
  }
}

// openssl s_server as a web site of its own: a certificate for origin.test
// from an authority of its own, answering with its status page.
class TlsOrigin {
 public:
  explicit TlsOrigin(std::vector<std::string> extra = {}) : port_(free_port()) {
    const std::string make =
        std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + dir_.path() + "' origin.test >/dev/null";
    made_ = std::system(make.c_str()) == 0;
    std::vector<std::string> argv{"/usr/bin/openssl",
                                  "s_server",
                                  "-accept",
                                  "127.0.0.1:" + std::to_string(port_),
                                  "-cert",
                                  dir_.path("server.pem"),
                                  "-key",
                                  dir_.path("server.key"),
                                  "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv);
    // It says ACCEPT once it listens, after a line or so about its parameters.
    std::optional<std::string> line;
    while ((line = process_->out_line()) && *line != "ACCEPT") {
    }
    ready_ = made_ && line.has_value();
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ca() const { return dir_.path("ca.pem"); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  bool made_ = false;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> process_;
};

// Up to `want` bytes from a blocking socket, fewer at EOF or once `limit`
// passed without any: a bound on a wait, not a measurement.
std::string read_up_to(asio::ip::tcp::socket& socket, std::size_t want, std::chrono::milliseconds limit) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
    const auto n = ::recv(socket.native_handle(), buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The first TLS record the peer at `port` answers `hello` with.
std::string first_record(std::uint16_t port, const base::Bytes& hello) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(hello));
  std::string head = read_up_to(socket, 5, std::chrono::seconds(20));
  if (head.size() < 5) return head;
  const std::size_t length = std::size_t{static_cast<std::uint8_t>(head[3])} << 8 | static_cast<std::uint8_t>(head[4]);
  return head + read_up_to(socket, length, std::chrono::seconds(20));
}

// A ServerHello record's session id: record header 5, handshake header 4,
// version 2, random 32, then the length byte.
std::string session_id_of(const std::string& server_hello) {
  if (server_hello.size() < 44 || server_hello[0] != 0x16 || server_hello[5] != 2) return "not a ServerHello";
  return server_hello.substr(44, static_cast<std::uint8_t>(server_hello[43]));
}

// Passes connections on to the server and keeps what clients sent.
struct Capture {
  std::mutex mu;
  base::Bytes sent;
  // The first record a client sent: its hello.
  base::Bytes hello() {
    std::lock_guard lock(mu);
    if (sent.size() < 5) return {};
    const std::size_t end = 5 + (std::size_t{sent[3]} << 8 | sent[4]);
    return sent.size() < end ? base::Bytes{} : base::Bytes(sent.begin(), sent.begin() + static_cast<long>(end));
  }
};

asio::awaitable<void> pass_bytes(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Capture* keep) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    if (keep != nullptr) {
      std::lock_guard lock(keep->mu);
      keep->sent.insert(keep->sent.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
    if (wec) break;
  }
  asio::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> forward_one(asio::ip::tcp::socket client, std::uint16_t server_port,
                                  std::shared_ptr<Capture> keep) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::tcp::socket server(client.get_executor());
  const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), server_port);
  auto [ec] = co_await server.async_connect(to, use_tuple);
  if (ec) co_return;
  co_await (pass_bytes(client, server, keep.get()) && pass_bytes(server, client, nullptr));
}

asio::awaitable<void> forward(asio::ip::tcp::acceptor& acceptor, std::uint16_t server_port,
                              std::shared_ptr<Capture> keep) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), forward_one(std::move(socket), server_port, keep), asio::detached);
  }
}

// A real client's hello, captured on its way to the server and sent again
// on a connection of its own, gets the origin's answer; the client itself
// got in.
void replayed_hello_reaches_the_origin(ServerMode mode) {
  TlsOrigin origin;
  ASSERT_TRUE(origin.ready()) << "openssl s_server did not start";
  ClientSide client;
  asio::ip::tcp::acceptor http(client.io(), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(client.io(), serve_http(http), asio::detached);
  const std::string top = mode == ServerMode::Reality
                              ? "masquerade = \"" + origin.address() + "\""
                              : "masquerade = \"127.0.0.1:" + std::to_string(http.local_endpoint().port()) +
                                    "\"\nmasquerade_tls = \"" + origin.address() + "\"";
  ServerUnderTest server(mode, top);

  asio::ip::tcp::acceptor relay(client.io(), {asio::ip::address_v4::loopback(), 0});
  auto capture = std::make_shared<Capture>();
  asio::co_spawn(client.io(), forward(relay, server.port(), capture), asio::detached);
  auto params = server.params();
  params.server = relay.local_endpoint();
  auto dialed = client.run(dial(params, true));
  ASSERT_EQ(dialed.error, "");
  EXPECT_TRUE(dialed.caps);
  const base::Bytes hello = capture->hello();
  ASSERT_FALSE(hello.empty());

  const std::string replayed = first_record(server.port(), hello);
  const std::string direct = first_record(origin.port(), hello);
  ASSERT_EQ(session_id_of(direct).size(), 32u) << "the origin's answer is no ServerHello";
  // The origin echoes the client's session id; our own reality ServerHello
  // carries the signal there instead.
  EXPECT_EQ(session_id_of(replayed), session_id_of(direct));
  EXPECT_EQ(replayed.size(), direct.size());
  auto line = server.wait_for_line("relayed to the masquerade origin " + origin.address());
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("(" + std::to_string(hello.size()) + " bytes to it, "), std::string::npos) << *line;

  // A fresh client still gets in.
  auto again = client.run(dial(server.params(), true));
  EXPECT_EQ(again.error, "");
}

TEST(Masquerade, RealityModeHandsAReplayedHelloToTheOrigin) { replayed_hello_reaches_the_origin(ServerMode::Reality); }

TEST(Masquerade, StandardModeHandsAReplayedHelloToTheOrigin) {
  replayed_hello_reaches_the_origin(ServerMode::Standard);
}

// An origin that answers the first bytes it gets with how many they were.
asio::awaitable<void> tell_count(asio::ip::tcp::socket socket) {
  std::array<char, 256> buf;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
  if (ec) co_return;
  const std::string answer = "origin got " + std::to_string(n) + " bytes";
  co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
}

asio::awaitable<void> serve_counts(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), tell_count(std::move(socket)), asio::detached);
  }
}

// Bytes no tunnel client sends first go to the origin as soon as they are
// in, long before the 60 s handshake timeout: a lone byte that starts no
// handshake record, and a record header whose length no tunnel hello has.
TEST(Masquerade, BytesThatCannotBeATunnelClientsAreHandedOverAtOnce) {
  ClientSide client;
  asio::ip::tcp::acceptor origin(client.io(), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(client.io(), serve_counts(origin), asio::detached);
  const std::string at = "\"127.0.0.1:" + std::to_string(origin.local_endpoint().port()) + "\"";
  const std::string starts[] = {std::string("G"), std::string("\x16\x03\x01\x00\x07", 5)};
  for (const auto mode : {ServerMode::Reality, ServerMode::Standard}) {
    ServerUnderTest server(mode, "handshake_timeout_secs = 60\n" +
                                     std::string(mode == ServerMode::Reality ? "masquerade = " : "masquerade_tls = ") +
                                     at);
    for (const auto& start : starts) {
      asio::io_context io;
      asio::ip::tcp::socket prober(io);
      prober.connect({asio::ip::address_v4::loopback(), server.port()});
      asio::write(prober, asio::buffer(start));
      const std::string expect = "origin got " + std::to_string(start.size()) + " bytes";
      // Generous next to a hand-over that takes a round trip.
      EXPECT_EQ(read_up_to(prober, expect.size(), std::chrono::seconds(5)), expect)
          << (mode == ServerMode::Reality ? "reality" : "standard") << ", " << start.size() << " bytes";
    }
  }
}

// Standard mode with `masquerade_tls`: probers that are no tunnel client
// meet the origin's own TLS, TLS 1.2 and h2 included.
TEST(Masquerade, StandardModeHandsEveryOtherHelloToTheTlsOrigin) {
  TlsOrigin origin({"-alpn", "h2,http/1.1"});
  ASSERT_TRUE(origin.ready()) << "openssl s_server did not start";
  ServerUnderTest server(ServerMode::Standard, "masquerade_tls = \"" + origin.address() + "\"");
  const std::string port = std::to_string(server.port());
  const std::string ca = origin.ca();
  const std::string s_client =
      "openssl s_client -connect 127.0.0.1:" + port + " -servername origin.test -CAfile '" + ca + "' </dev/null";
  for (const std::string options : {" -tls1_2", " -tls1_3 -alpn h2"}) {
    auto probe = run(s_client + options);
    EXPECT_NE(probe.output.find("subject=CN = origin.test"), std::string::npos) << options << ":\n" << probe.output;
    EXPECT_NE(probe.output.find("Verify return code: 0 (ok)"), std::string::npos) << options << ":\n" << probe.output;
  }
  auto h2 = run(s_client + " -alpn h2");
  EXPECT_NE(h2.output.find("ALPN protocol: h2"), std::string::npos) << h2.output;
  auto curl = run("curl -sS --http1.1 --cacert '" + ca + "' --resolve origin.test:" + port +
                  ":127.0.0.1 https://origin.test:" + port + "/");
  EXPECT_EQ(curl.status, 0) << curl.output;
  EXPECT_NE(curl.output.find("Ciphers supported in s_server binary"), std::string::npos) << curl.output;
  auto curl_h2 = run("curl -sS -v -m 5 --http2 --cacert '" + ca + "' --resolve origin.test:" + port +
                     ":127.0.0.1 https://origin.test:" + port + "/ -o /dev/null");
  EXPECT_NE(curl_h2.output.find("ALPN: server accepted h2"), std::string::npos) << curl_h2.output;
  auto line = server.wait_for_line("relayed to the masquerade origin " + origin.address());
  ASSERT_TRUE(line);

  ClientSide client;
  auto dialed = client.run(dial(server.params(), true));
  EXPECT_EQ(dialed.error, "");
  EXPECT_TRUE(dialed.caps);
}

TEST(Masquerade, RealityModeHandsEveryOtherHelloToTheTlsOrigin) {
  TlsOrigin origin;
  ASSERT_TRUE(origin.ready()) << "openssl s_server did not start";
  const std::uint16_t origin_port = origin.port();
  ServerUnderTest server(ServerMode::Reality, "masquerade = \"127.0.0.1:" + std::to_string(origin_port) + "\"");
  const std::string port = std::to_string(server.port());
  const std::string ca = origin.ca();

  // curl verifies the origin's certificate and gets the origin's page.
  auto curl = run("curl -sS --cacert '" + ca + "' --resolve origin.test:" + port +
                  ":127.0.0.1 https://origin.test:" + port + "/");
  EXPECT_EQ(curl.status, 0) << curl.output;
  EXPECT_NE(curl.output.find("Ciphers supported in s_server binary"), std::string::npos) << curl.output;

  // Hellos the tunnel could never answer as a web server would: TLS 1.2
  // only, and TLS 1.3 with a P-256 share only.
  const std::string s_client =
      "openssl s_client -connect 127.0.0.1:" + port + " -servername origin.test -CAfile '" + ca + "' </dev/null";
  for (const std::string options : {" -tls1_2", " -tls1_3 -groups P-256"}) {
    auto probe = run(s_client + options);
    EXPECT_NE(probe.output.find("subject=CN = origin.test"), std::string::npos) << options << ":\n" << probe.output;
    EXPECT_NE(probe.output.find("Verify return code: 0 (ok)"), std::string::npos) << options << ":\n" << probe.output;
  }
  auto line = server.wait_for_line("masquerade origin");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("closed: not a tunnel client, relayed to the masquerade origin 127.0.0.1:" +
                       std::to_string(origin_port) + " ("),
            std::string::npos)
      << *line;

  // Plain text is no TLS record at all: it goes to the origin too, which
  // gives up on it and closes; a prober that then stays silent and open is
  // cut off a moment later, as a web server would.
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::address_v4::loopback(), server.port()});
  asio::write(silent, asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")));
  auto cut =
      server.wait_for_line("vorn-server: 127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + " closed: ");
  ASSERT_TRUE(cut);
  EXPECT_NE(
      cut->find("relayed to the masquerade origin 127.0.0.1:" + std::to_string(origin_port) + " (18 bytes to it, "),
      std::string::npos)
      << *cut;

  ClientSide client;
  auto dialed = client.run(dial(server.params(), true));
  EXPECT_EQ(dialed.error, "");
  EXPECT_TRUE(dialed.caps);
}

TEST(Masquerade, StandardModeHandsUnauthenticatedSessionsToThePlainOrigin) {
  ClientSide client;
  asio::ip::tcp::acceptor http(client.io(), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(client.io(), serve_http(http), asio::detached);
  ServerUnderTest server(ServerMode::Standard,
                         "masquerade = \"127.0.0.1:" + std::to_string(http.local_endpoint().port()) + "\"");
  const std::string port = std::to_string(server.port());
  const std::string ca = server_ca_pem();

  // HTTP/1.1 agreed by ALPN, and the origin's answer inside our TLS.
  auto curl = run("curl -sS --cacert '" + ca + "' -w '%{http_version}' https://localhost:" + port + "/probe");
  EXPECT_EQ(curl.status, 0) << curl.output;
  EXPECT_EQ(curl.output, "origin saw: GET /probe HTTP/1.1\n1.1");

  // A request shorter than the authentication message is answered at once.
  auto s_client = run("sh -c \"printf 'GET /short HTTP/1.0\\r\\n\\r\\n' | openssl s_client -connect localhost:" + port +
                      " -CAfile '" + ca + "' -alpn h2,http/1.1 -ign_eof\"");
  EXPECT_NE(s_client.output.find("ALPN protocol: http/1.1"), std::string::npos) << s_client.output;
  EXPECT_NE(s_client.output.find("Verify return code: 0 (ok)"), std::string::npos) << s_client.output;
  EXPECT_NE(s_client.output.find("origin saw: GET /short HTTP/1.0"), std::string::npos) << s_client.output;
  auto line = server.wait_for_line("masquerade origin");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("closed: not a tunnel client, relayed to the masquerade origin 127.0.0.1:"), std::string::npos)
      << *line;

  auto dialed = client.run(dial(server.params(), true));
  EXPECT_EQ(dialed.error, "");
  EXPECT_TRUE(dialed.caps);
}

}  // namespace
}  // namespace vorn::test
