// The handshake against a scripted peer that sends hand-made records: what
// OpenSSL's server will not do (the tunnel server's HelloRetryRequest, a
// second one, alerts at the start).
#include <gtest/gtest.h>

#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "cloak/veil_tls_connect.hpp"
#include "crypto/x25519.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"

namespace vorn::cloak {
namespace {

using vorn::test::hex;
using vorn::test::unhex;

// Builds an unencrypted TLS record: type, version 0303, then a big-endian length. A two-byte alert
// body gives 15 03 03 00 02 before the alert itself.
base::Bytes record(std::uint8_t type, const base::Bytes& body) {
  base::Bytes out = {type, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8),
                     static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The tunnel server's HelloRetryRequest: 4-byte key_share and a cookie.
base::Bytes hello_retry() {
  base::Bytes body = unhex("0303cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
  body.push_back(32);
  body.resize(body.size() + 32, 0x44);
  // The extensions length 0x18 is 24: 6 bytes of supported_versions, 8 of key_share and 10 of
  // cookie. Changing one extension means changing this count too.
  const base::Bytes rest = unhex(
      "130100"
      "0018"
      "002b00020304"
      "00330004001d0000"
      "002c0006"
      "0004c0ffee11");
  body.insert(body.end(), rest.begin(), rest.end());
  // Only the low byte of the three-byte handshake length is filled in, so the body must stay below
  // 256 bytes. Here it is 34 + 1 + 32 + 29 = 96.
  base::Bytes msg = {0x02, 0x00, 0x00, static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return record(22, msg);
}

// Fields stay empty when the hello could not be read or a part was not found.
struct ClientHelloSeen {
  base::Bytes random, session_id, key_share;
  bool has_cookie = false;
};

ClientHelloSeen read_client_hello(asio::ip::tcp::socket& s) {
  // Error codes, not exceptions: this runs on a plain thread.
  std::error_code ec;
  // Zeroed so that a header read that gets nothing yields length 0. The next read overwrites ec,
  // and the size check then catches the empty body.
  std::uint8_t h[5] = {};
  asio::read(s, asio::buffer(h), ec);
  base::Bytes body(static_cast<std::size_t>(h[3]) << 8 | h[4]);
  asio::read(s, asio::buffer(body), ec);
  ClientHelloSeen seen;
  // 71 bytes reach the end of a 32-byte session id: 4 of handshake header, 2 of version, 32 of
  // random, 1 of id length and 32 of id. The fixed offsets below rely on that id length.
  if (ec || body.size() < 71) return seen;
  seen.random.assign(body.begin() + 6, body.begin() + 38);
  seen.session_id.assign(body.begin() + 39, body.begin() + 71);
  std::string all = hex(body);
  seen.has_cookie = all.find("002c00060004c0ffee11") != std::string::npos;
  // The pattern is the key_share extension header for a single X25519 key. It is 20 hex digits
  // long, so the key is the 64 digits that follow.
  auto at = all.find(
      "00330026002400"
      "1d0020");
  if (at != std::string::npos) seen.key_share = unhex(all.substr(at + 20, 64));
  return seen;
}

// Moves the client socket out of the pair, so each pair serves one call. Success comes back as an
// empty string, which matches none of the expected errors.
std::string connect_error(vorn::test::LoopbackPair& net) {
  VeilTlsConfig config;
  config.server_name = "tunnel.test";
  auto r = vorn::test::run_to_end(net.io, veil_tls_connect(std::move(net.client), config));
  return r ? std::string() : r.error().message();
}

TEST(HandshakeScript, HelloRetryThenSecondRefused) {
  vorn::test::LoopbackPair net;
  ClientHelloSeen first, second;
  std::thread peer([&] {
    std::error_code ec;
    first = read_client_hello(net.server);
    asio::write(net.server, asio::buffer(hello_retry()), ec);
    second = read_client_hello(net.server);
    asio::write(net.server, asio::buffer(hello_retry()), ec);
  });
  // A non-fatal check, so the join below is still reached on a mismatch; destroying a joinable
  // thread would terminate the process.
  EXPECT_EQ(connect_error(net), "ServerHello parse: second HelloRetryRequest not allowed");
  // The peer thread fills first and second, so they may be read only after the join.
  peer.join();
  EXPECT_FALSE(first.has_cookie);
  EXPECT_TRUE(second.has_cookie);  // the cookie comes back unchanged
  EXPECT_EQ(second.random, first.random);
  EXPECT_EQ(second.session_id, first.session_id);
  // The sizes are checked first because a key share that was not found would also count as
  // different.
  ASSERT_EQ(first.key_share.size(), 32u);
  ASSERT_EQ(second.key_share.size(), 32u);
  EXPECT_NE(second.key_share, first.key_share);  // a fresh key pair
}

// An alert is level then description, so 0228 reads as 2/40, and one cut to a single byte is
// reported as 255/255. Length 0x4101 is 16641, one above 16384 + 256; only that header is sent, so
// the refusal must come from the length alone.
TEST(HandshakeScript, FirstRecordCases) {
  struct Case {
    base::Bytes wire;
    const char* error;
  } cases[] = {
      {record(21, unhex("0228")), "TLS alert 2/40"},
      {record(21, unhex("02")), "TLS alert 255/255"},
      {record(23, unhex("00")), "ServerHello parse: expected Handshake, got 23"},
      {unhex("1403030001011503030002022f"), "TLS alert 2/47"},  // ChangeCipherSpec skipped first
      {unhex("1603034101"), "veil TLS I/O: TLS record too large: 16641"},
      {unhex("160303"), "veil TLS I/O: early eof"},
  };
  for (const auto& c : cases) {
    vorn::test::LoopbackPair net;
    std::thread peer([&] {
      std::error_code ec;
      read_client_hello(net.server);
      asio::write(net.server, asio::buffer(c.wire), ec);
      // Ends the stream so that the three-byte header fragment fails with "early eof" instead of
      // leaving the client waiting.
      net.server.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    });
    EXPECT_EQ(connect_error(net), c.error);
    peer.join();
  }
}

TEST(HandshakeScript, RealityServerHelloWithoutRoomForTheSignal) {
  auto server_key = crypto::generate_x25519();
  base::Bytes body = unhex("0303");
  body.resize(2 + 32, 0x31);
  // The session id is only 8 bytes long here, while the rest of the ServerHello is well formed
  // with a real X25519 key, so the short id is what the client objects to.
  body.push_back(8);
  body.resize(body.size() + 8, 0x42);
  base::Bytes tail = unhex(
      "130100"
      "002e"
      "002b00020304"
      "00330024001d0020");
  tail.insert(tail.end(), server_key.public_key.begin(), server_key.public_key.end());
  body.insert(body.end(), tail.begin(), tail.end());
  base::Bytes msg = {0x02, 0x00, 0x00, static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());

  vorn::test::LoopbackPair net;
  ClientHelloSeen hello;
  std::thread peer([&] {
    std::error_code ec;
    hello = read_client_hello(net.server);
    asio::write(net.server, asio::buffer(record(22, msg)), ec);
  });
  VeilTlsConfig config;
  config.server_name = "www.masquerade.test";
  config.reality = true;
  config.reality_public_key = crypto::generate_x25519().public_key;
  auto r = vorn::test::run_to_end(net.io, veil_tls_connect(std::move(net.client), config));
  // Joined before the ASSERT, which would return from the test with the thread still joinable.
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "REALITY signal missing from session_id");
  EXPECT_EQ(hello.session_id, base::Bytes(32, 0));  // reality mode sends a zero session id
}

}  // namespace
}  // namespace vorn::cloak
