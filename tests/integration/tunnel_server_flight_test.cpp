// vorn-server's own reality flight against its masquerade origin (openssl
// s_server with a real chain and key), as a passive observer sees both: the
// records of each first flight, taken by a tap between the tunnel client
// and the server, must be those of the origin, record for record and byte
// for byte (an ECDSA signature's DER varies by a byte or two), and so must
// the session tickets that follow. An origin that is down at start-up is
// read once it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"
#include "tunnel_peers.hpp"

namespace vorn::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using base::use_tuple;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// What the server sent before the client's second flight (its Finished):
// ServerHello, ChangeCipherSpec and the encrypted flight; and the start of
// what it sent after.
struct Tap {
  base::Bytes flight;
  base::Bytes after;
  std::size_t from_client = 0;
  std::size_t hello_size = 0;
};

asio::awaitable<void> client_to_server(tcp::socket& from, tcp::socket& to, Tap& tap) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    // The client writes its ClientHello record in one piece.
    if (tap.from_client == 0 && n >= 5) tap.hello_size = 5 + (std::size_t{buf[3]} << 8 | buf[4]);
    tap.from_client += n;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
    if (wec) break;
  }
  asio::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> server_to_client(tcp::socket& from, tcp::socket& to, Tap& tap) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    // Causal, not timed: the client speaks again only once it has all of
    // this, and that passes here first.
    auto& into = tap.from_client <= tap.hello_size ? tap.flight : tap.after;
    if (into.size() < 65536) into.insert(into.end(), buf.begin(), buf.begin() + n);
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
    if (wec) break;
  }
  asio::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<Tap> tap_one(tcp::acceptor* acceptor, tcp::endpoint target) {
  Tap tap;
  auto [ec, client] = co_await acceptor->async_accept(use_tuple);
  if (ec) co_return tap;
  tcp::socket server(acceptor->get_executor());
  auto [cec] = co_await server.async_connect(target, use_tuple);
  if (cec) co_return tap;
  co_await (client_to_server(client, server, tap) && server_to_client(server, client, tap));
  co_return tap;
}

struct Record {
  std::uint8_t type;
  std::size_t length;
  bool operator==(const Record&) const = default;
};

std::vector<Record> records(const base::Bytes& bytes) {
  std::vector<Record> out;
  for (std::size_t at = 0; at + 5 <= bytes.size();) {
    const std::size_t length = std::size_t{bytes[at + 3]} << 8 | bytes[at + 4];
    out.push_back({bytes[at], length});
    at += 5 + length;
  }
  return out;
}

std::string text(const std::vector<Record>& rs) {
  std::string out;
  for (const auto& r : rs) out += std::to_string(r.type) + ":" + std::to_string(r.length) + " ";
  return out;
}

struct Flights {
  std::vector<Record> first;  // up to the server Finished
  std::vector<Record> after;  // once the client Finished passed
};

// What `target` sends the tunnel client (whether or not the dial then
// succeeds: the origin fails the reality signal).
Flights flights(ClientSide& client, cloak::TransportParams params, tcp::endpoint target) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  params.server = acceptor.local_endpoint();
  auto tapped = asio::co_spawn(io, tap_one(&acceptor, target), asio::use_future);
  std::thread runner([&] { io.run(); });
  {
    auto dialed = client.run(dial(params, false));
    (void)dialed;
  }
  runner.join();
  const Tap tap = tapped.get();
  return {records(tap.flight), records(tap.after)};
}

struct Origin {
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> process;
};

// openssl s_server on `port` with the key and chain made by `make` in the
// origin's folder (server.pem, server.key; ca.pem when it sends a chain).
void start_origin(Origin& origin, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"/usr/bin/openssl",
                                "s_server",
                                "-accept",
                                "127.0.0.1:" + std::to_string(origin.port),
                                "-cert",
                                origin.dir.path("server.pem"),
                                "-key",
                                origin.dir.path("server.key"),
                                "-www"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  origin.process = std::make_unique<ChildProcess>(argv);
  std::optional<std::string> ready;
  while ((ready = origin.process->out_line()) && *ready != "ACCEPT") {
  }
  ASSERT_TRUE(ready) << "openssl s_server did not start";
}

bool make_ec_chain(const TempDir& dir) {
  return std::system(
             (std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + dir.path() + "' origin.test >/dev/null")
                 .c_str()) == 0;
}

bool make_rsa_self_signed(const TempDir& dir) {
  return std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=origin.test -addext "
                      "subjectAltName=DNS:origin.test -keyout '" +
                      dir.path("server.key") + "' -out '" + dir.path("server.pem") + "' 2>/dev/null")
                         .c_str()) == 0;
}

// Same records as the origin's; only an ECDSA signature may differ, by the
// byte or two its DER integers vary.
void expect_origins_records(const std::vector<Record>& ours, const std::vector<Record>& origins, bool ecdsa) {
  ASSERT_EQ(origins.size(), 6u) << "the origin's own flight: " << text(origins);
  ASSERT_EQ(ours.size(), origins.size()) << "ours: " << text(ours) << "origin's: " << text(origins);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + ": ours " + text(ours) + "origin's " + text(origins));
    EXPECT_EQ(ours[i].type, origins[i].type);
    const std::size_t slack = ecdsa && i == 4 ? 2 : 0;
    EXPECT_LE(ours[i].length, origins[i].length + slack);
    EXPECT_GE(ours[i].length + slack, origins[i].length);
  }
}

TEST(RealityFlight, RecordsMatchTheOrigins) {
  const struct {
    const char* name;
    bool (*make)(const TempDir&);
    std::vector<std::string> options;
    bool ecdsa;
    const char* chain;
  } cases[] = {
      {"P-256 leaf and its authority", make_ec_chain, {"-cert_chain", "ca.pem"}, true, "2 certificates"},
      {"RSA-2048 self-signed, AES-256 only",
       make_rsa_self_signed,
       {"-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       false,
       "1 certificate,"},
  };
  ClientSide client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin;
    origin.port = free_port();
    ASSERT_TRUE(c.make(origin.dir));
    auto options = c.options;
    for (auto& o : options)
      if (o == "ca.pem") o = origin.dir.path("ca.pem");
    start_origin(origin, options);
    const tcp::endpoint origin_at{asio::ip::address_v4::loopback(), origin.port};

    ServerUnderTest server(ServerMode::Reality, "masquerade = \"127.0.0.1:" + std::to_string(origin.port) + "\"");
    auto read = server.wait_for_line("the origin 127.0.0.1:");
    ASSERT_TRUE(read);
    EXPECT_NE(read->find("certificate chain read (" + std::string(c.chain)), std::string::npos) << *read;

    const auto origins = flights(client, server.params(), origin_at);
    const auto ours = flights(client, server.params(), server.params().server);
    expect_origins_records(ours.first, origins.first, c.ecdsa);
    // Then OpenSSL's two session tickets (and its alert as the failed
    // client leaves); the tunnel's own records follow ours.
    ASSERT_GE(origins.after.size(), 2u) << text(origins.after);
    ASSERT_GE(ours.after.size(), 2u) << text(ours.after);
    EXPECT_TRUE(std::equal(origins.after.begin(), origins.after.begin() + 2, ours.after.begin()))
        << "ours: " << text(ours.after) << "origin's: " << text(origins.after);
    // And the tunnel client still gets in.
    auto dialed = client.run(dial(server.params(), true));
    EXPECT_EQ(dialed.error, "");
    EXPECT_TRUE(dialed.caps);
  }
}

TEST(RealityFlight, AnOriginDownAtStartIsReadOnceItAnswers) {
  ClientSide client;
  Origin origin;
  origin.port = free_port();
  ASSERT_TRUE(make_ec_chain(origin.dir));
  ServerUnderTest server(ServerMode::Reality, "masquerade = \"127.0.0.1:" + std::to_string(origin.port) + "\"");
  auto failed = server.wait_for_line("the origin 127.0.0.1:");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("cannot read its certificate chain (connect failed: "), std::string::npos) << *failed;
  EXPECT_NE(failed->find("reality handshakes go without a certificate until it can be read"), std::string::npos)
      << *failed;

  // Meanwhile the server answers with its bare flight, and tunnel clients
  // get in.
  const auto bare = flights(client, server.params(), server.params().server).first;
  EXPECT_EQ(bare.size(), 3u) << text(bare);
  auto dialed = client.run(dial(server.params(), true));
  EXPECT_EQ(dialed.error, "");

  start_origin(origin, {"-cert_chain", origin.dir.path("ca.pem")});
  auto read = server.wait_for_line("certificate chain read (");
  ASSERT_TRUE(read);
  const auto origins = flights(client, server.params(), {asio::ip::address_v4::loopback(), origin.port});
  const auto ours = flights(client, server.params(), server.params().server);
  expect_origins_records(ours.first, origins.first, true);
}

}  // namespace
}  // namespace vorn::test
