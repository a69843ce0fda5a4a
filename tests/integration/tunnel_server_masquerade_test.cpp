// vorn-server with a masquerade origin, probed as an outsider would with curl
// and openssl s_client: in reality mode every hello that is not the tunnel
// client's reaches a TLS origin (openssl s_server) untouched, so the prober
// gets that origin's certificate and answers; in standard mode a session
// that does not authenticate is answered by the origin's plain HTTP side
// inside the server's own TLS. Tunnel clients still get in, and a prober
// that stays open after the origin closed is cut off.
#include <gtest/gtest.h>

#include <cstdio>

#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

TEST(Masquerade, RealityModeHandsEveryOtherHelloToTheTlsOrigin) {
  // The origin has a certificate of its own, from an authority of its own.
  TempDir origin_dir;
  ASSERT_EQ(std::system((std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + origin_dir.path() +
                         "' origin.test >/dev/null")
                            .c_str()),
            0);
  const std::uint16_t origin_port = free_port();
  ChildProcess origin({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(origin_port), "-cert",
                       origin_dir.path("server.pem"), "-key", origin_dir.path("server.key"), "-www"});
  // It says ACCEPT once it listens, after a line or so about its parameters.
  std::optional<std::string> ready;
  while ((ready = origin.out_line()) && *ready != "ACCEPT") {
  }
  ASSERT_TRUE(ready) << "openssl s_server did not start";

  ServerUnderTest server(ServerMode::Reality, "masquerade = \"127.0.0.1:" + std::to_string(origin_port) + "\"");
  const std::string port = std::to_string(server.port());
  const std::string ca = origin_dir.path("ca.pem");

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
