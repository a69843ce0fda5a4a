// The reality server's ClientHello reader on the client's own hello: the
// fields it needs come out, and every truncation or overlong length is a
// clean refusal.
#include <gtest/gtest.h>

#include "cloak/client_hello.hpp"
#include "server/client_hello_reader.hpp"

namespace vorn::server {
namespace {

// Each field gets its own fill byte, so a reader that mixed up random, session id and key share
// would fail the comparisons.
cloak::ClientHelloParams params() {
  cloak::ClientHelloParams p;
  p.random.fill(0xa1);
  p.session_id.fill(0xb2);
  p.x25519_public.fill(0xc3);
  p.server_name = "www.example.com";
  return p;
}

TEST(ClientHelloReader, ReadsWhatTheServerNeeds) {
  const auto p = params();
  const auto message = cloak::build_client_hello(p);
  auto ch = read_client_hello(message);
  ASSERT_TRUE(ch) << ch.error();
  EXPECT_EQ(ch->random, p.random);
  EXPECT_TRUE(std::ranges::equal(ch->session_id, p.session_id));
  // Comparing vectors also checks the order in which the client offers the suites.
  EXPECT_EQ(ch->suites,
            (std::vector<cloak::CipherSuite>{cloak::CipherSuite::Aes128GcmSha256, cloak::CipherSuite::Aes256GcmSha384,
                                             cloak::CipherSuite::ChaCha20Poly1305Sha256}));
  ASSERT_TRUE(ch->x25519_share);
  EXPECT_EQ(*ch->x25519_share, p.x25519_public);
  EXPECT_TRUE(ch->offers_tls13);
  EXPECT_EQ(ch->message.size(), message.size());
}

TEST(ClientHelloReader, KnowsTheTunnelClientsOwnHello) {
  auto tunnel = params();
  tunnel.session_id.fill(0);  // reality mode's session id
  auto with_name = [&](std::string_view name) {
    auto p = tunnel;
    p.server_name = name;
    return cloak::build_client_hello(p);
  };
  auto other = [&](auto change) {
    auto message = cloak::build_client_hello(tunnel);
    change(message);
    return message;
  };
  const auto ordinary = cloak::build_client_hello(params());
  const std::array<std::uint8_t, 4> cookie = {0, 2, 0xaa, 0xbb};
  auto after_retry = tunnel;
  after_retry.cookie = base::ByteSpan(cookie);
  const struct {
    const char* name;
    base::Bytes message;
    bool reality, standard;  // the tunnel client's, in each mode
  } cases[] = {
      {"the tunnel client's hello", cloak::build_client_hello(tunnel), true, true},
      {"another server name", with_name("cdn.example.org"), true, true},
      {"no server name", with_name(""), true, true},
      {"a session id that is not zero", ordinary, false, true},
      {"one cipher suite changed", other([](base::Bytes& m) { m[4 + 2 + 32 + 1 + 32 + 2 + 7] ^= 1; }), false, false},
      {"a hello with a cookie", cloak::build_client_hello(after_retry), false, false},
      {"one byte of padding changed", other([](base::Bytes& m) { m.back() = 1; }), false, false},
  };
  for (const auto& c : cases) {
    auto ch = read_client_hello(c.message);
    ASSERT_TRUE(ch) << c.name << ": " << ch.error();
    EXPECT_EQ(is_tunnel_client_hello(*ch, HelloShape::Reality), c.reality) << c.name;
    EXPECT_EQ(is_tunnel_client_hello(*ch, HelloShape::Standard), c.standard) << c.name;
  }
}

// The record header's length alone tells most other hellos apart.
TEST(ClientHelloReader, KnowsTheSizesTheTunnelClientsHelloCanHave) {
  cloak::ClientHelloParams p = params();
  for (std::size_t name : {0, 1, 15, 253, 1000}) {
    const std::string text(name, 'n');
    p.server_name = text;
    const auto size = cloak::build_client_hello(p).size();
    EXPECT_TRUE(tunnel_hello_size(size)) << name;
    if (name <= 1) {
      EXPECT_FALSE(tunnel_hello_size(name == 0 ? size + 1 : size - 1)) << name;
    }
  }
  for (std::size_t size : {0, 1, 5, 200, 16385, 65535}) EXPECT_FALSE(tunnel_hello_size(size)) << size;
}

TEST(ClientHelloReader, EveryTruncationIsRefused) {
  const auto message = cloak::build_client_hello(params());
  for (std::size_t n = 0; n < message.size(); ++n) {
    base::Bytes cut(message.begin(), message.begin() + static_cast<long>(n));
    // The header agrees with the shorter body, so the inner lengths decide.
    if (n >= 4) {
      // The three length bytes are big-endian and leave out the 4-byte header: for n = 300 the
      // body is 296 bytes, written as 0, 1, 0x28. Cuts shorter than 4 bytes have no complete
      // header to correct and are passed as they are.
      cut[1] = static_cast<std::uint8_t>((n - 4) >> 16);
      cut[2] = static_cast<std::uint8_t>((n - 4) >> 8);
      cut[3] = static_cast<std::uint8_t>(n - 4);
    }
    EXPECT_FALSE(read_client_hello(cut)) << n;
  }
  // A body that claims more than the record holds.
  auto longer = message;
  // Only the low length byte changes. Even if it wrapped from 0xff to 0, the length would still
  // disagree with the body.
  longer[3] = static_cast<std::uint8_t>(longer[3] + 1);
  EXPECT_FALSE(read_client_hello(longer));
  // Trailing bytes after the message.
  auto trailing = message;
  trailing.push_back(0);
  EXPECT_FALSE(read_client_hello(trailing));
}

}  // namespace
}  // namespace vorn::server
