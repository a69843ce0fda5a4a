// The camouflaged handshake against OpenSSL's own TLS 1.3 server over
// loopback (per suite, with certificate checks and the exporter), plus the
// pure pieces a real peer cannot reach: ServerHello parsing edge cases and
// the reality signal.
#include <gtest/gtest.h>

#include "cloak/client_hello.hpp"
#include "cloak/reality_signal.hpp"
#include "cloak/server_hello.hpp"
#include "cloak/veil_tls_connect.hpp"
#include "cloak/wire_constants.hpp"
#include "crypto/x25519.hpp"
#include "openssl_server.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"

namespace vorn::cloak {
namespace {

using vorn::test::unhex;

struct Outcome {
  std::string error;
  base::Bytes exported;
  base::Bytes reply;
};

// Built once and shared, so the server and the client's trust anchor refer to the same certificate
// in every call that passes no identity.
const fixture::SelfSigned& localhost_identity() {
  static const fixture::SelfSigned id("localhost");
  return id;
}

// The server presents `id` (and opt.chain); without an identity it is the
// self-signed "localhost" one, which then also becomes the trust anchor.
Outcome handshake(fixture::ServerOptions opt, VeilTlsConfig config, base::ByteSpan send = {},
                  const fixture::Identity* identity = nullptr) {
  const fixture::Identity& id = identity ? *identity : localhost_identity();
  vorn::test::LoopbackPair net;
  // The server echoes as many bytes as the client sends. An empty send therefore tests the
  // handshake and the exporter alone.
  opt.echo_bytes = send.size();
  fixture::OpenSslServer server(vorn::test::take_native_socket(net.server), id, opt);
  // The anchor is filled in only when the caller left everything at its default. A caller that
  // passes its own identity without an anchor keeps it unset, which is how the chain test reaches
  // the built-in roots.
  if (config.verify && !config.trusted_certificate && !identity) config.trusted_certificate = id.der;
  // The coroutine reaches its captures through this lambda object, so the lambda, the config and
  // the socket pair must stay alive until it has finished. Running it to the end within this
  // function ensures that.
  auto client = [&]() -> asio::awaitable<Outcome> {
    auto stream = co_await veil_tls_connect(std::move(net.client), config);
    if (!stream) co_return Outcome{stream.error().message(), {}, {}};
    Outcome out;
    // The exported bytes are copied because the stream that holds them is destroyed when the
    // coroutine ends.
    if (stream->exported_keying_material()) {
      auto s = stream->exported_keying_material()->span();
      out.exported.assign(s.begin(), s.end());
    }
    if (!send.empty()) {
      if (auto st = co_await stream->write_all(send); !st) co_return Outcome{st.error().message, {}, {}};
      out.reply.resize(send.size());
      if (auto st = co_await stream->read_exact(out.reply); !st) co_return Outcome{st.error().message, {}, {}};
    }
    co_return out;
  };
  auto out = vorn::test::run_to_end(net.io, client());
  server.join();
  // The server's exported bytes are read only after its join. After a failed handshake there is
  // nothing to compare, so the caller checks the error text alone.
  if (out.error.empty()) {
    EXPECT_EQ(out.exported, server.exported);
  }
  return out;
}

VeilTlsConfig standard(bool verify) {
  VeilTlsConfig c;
  c.server_name = "localhost";
  c.verify = verify;
  // The label, context and length must match those given to the server, since each of them enters
  // the derivation and any difference gives unrelated bytes.
  c.exporter = ExporterRequest{std::string(kExporterLabel), std::string(kExporterContext), 32};
  return c;
}

fixture::ServerOptions exporting(const char* suites) {
  fixture::ServerOptions o;
  o.ciphersuites = suites;
  o.export_label = std::string(kExporterLabel);
  o.export_context = std::string(kExporterContext);
  return o;
}

TEST(VeilTlsConnect, EachSuiteAgainstOpenSsl) {
  // 40000 bytes need three records, two full ones of 16384 and one of 7232, so both directions
  // have to cut and rejoin data.
  base::Bytes data(40000);
  // Mixing in the high byte makes neighbouring 256-byte blocks differ: index 0 holds 0 and index
  // 256 holds 1. A lost or swapped block would therefore be noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  // The server returns the data back to front. A reply in that order proves that the server
  // decrypted the bytes and did not just bounce the records.
  const base::Bytes reversed(data.rbegin(), data.rend());
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    auto out = handshake(exporting(suite), standard(true), data);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.exported.size(), 32u);
    // The server's session tickets arrive first and are skipped silently.
    EXPECT_EQ(out.reply, reversed);
  }
}

TEST(VeilTlsConnect, CertificateChecks) {
  auto unverified = handshake(exporting("TLS_AES_128_GCM_SHA256"), standard(false));
  EXPECT_EQ(unverified.error, "");

  // The anchor is still the server's own certificate here, so the chain is accepted and the host
  // name is the only thing left to fail.
  auto wrong_name = standard(true);
  wrong_name.server_name = "example.test";
  EXPECT_EQ(handshake(exporting("TLS_AES_128_GCM_SHA256"), wrong_name).error,
            "certificate verification failed: hostname mismatch");

  auto other_anchor = standard(true);
  // Same host name, different key: the name would match, so the refusal has to come from the trust
  // check.
  fixture::SelfSigned other("localhost");
  other_anchor.trusted_certificate = other.der;
  auto r = handshake(exporting("TLS_AES_128_GCM_SHA256"), other_anchor);
  EXPECT_EQ(r.error.rfind("certificate verification failed: ", 0), 0u) << r.error;
}

TEST(VeilTlsConnect, NamesAreCheckedInSubjectAltNameOnly) {
  // As browsers do: a name only in the subject CN matches nothing.
  struct Case {
    const char* name;
    const char* cn;
    const char* alt_names;  // "": none
    const char* server_name;
    const char* error;
  } cases[] = {
      {"CN only", "localhost", "", "localhost", "certificate verification failed: hostname mismatch"},
      {"CN matches, SAN does not", "localhost", "DNS:other.test", "localhost",
       "certificate verification failed: hostname mismatch"},
      {"DNS SAN", "unrelated", "DNS:localhost", "localhost", ""},
      {"IP SAN", "unrelated", "IP:127.0.0.1", "127.0.0.1", ""},
      {"IPv6 SAN", "unrelated", "IP:::1", "::1", ""},
      {"IP only in CN", "127.0.0.1", "", "127.0.0.1", "certificate verification failed: IP address mismatch"},
      {"IP as DNS SAN", "unrelated", "DNS:127.0.0.1", "127.0.0.1",
       "certificate verification failed: IP address mismatch"},
      {"other IP", "unrelated", "IP:127.0.0.2", "127.0.0.1", "certificate verification failed: IP address mismatch"},
      {"IP SAN for a name", "unrelated", "IP:127.0.0.1", "localhost",
       "certificate verification failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fixture::Identity id(c.cn, false, nullptr, c.alt_names);
    auto config = standard(true);
    config.server_name = c.server_name;
    config.trusted_certificate = id.der;
    EXPECT_EQ(handshake(exporting("TLS_AES_128_GCM_SHA256"), config, {}, &id).error, c.error);
  }
}

TEST(VeilTlsConnect, ChainFromAnUnknownIssuerIsRefused) {
  // The server's certificate is issued by ca1; the client trusts only other
  // anchors, so no path can be built to a trusted certificate.
  const fixture::Identity ca1("Vorn Test CA", true, nullptr);
  const fixture::Identity leaf("localhost", false, &ca1);
  const fixture::Identity ca2("Other Test CA", true, nullptr);
  const fixture::Identity ca1_impostor("Vorn Test CA", true, nullptr);  // same name, other key
  auto with_chain = exporting("TLS_AES_128_GCM_SHA256");
  // The chain holds pointers, so the authorities must outlive each handshake that uses these
  // options.
  with_chain.chain = {&ca1};
  auto anchored = [&](const fixture::Identity* anchor) {
    auto c = standard(true);
    if (anchor) c.trusted_certificate = anchor->der;
    return c;
  };
  // Whether the issuer is sent decides which error appears. Without it the path stops at the leaf
  // because no issuer can be found. With it the path reaches a self-signed certificate that is not
  // trusted. An anchor with the right name but another key is picked as the issuer by name and
  // then fails on the signature.
  struct Case {
    const char* name;
    const fixture::Identity* anchor;  // nullptr: the built-in roots
    bool send_ca;
    const char* error;
  } cases[] = {
      {"anchor ca1", &ca1, false, ""},
      {"anchor ca1, ca1 sent too", &ca1, true, ""},
      {"anchor ca2", &ca2, false, "certificate verification failed: unable to get local issuer certificate"},
      {"anchor ca2, ca1 sent", &ca2, true,
       "certificate verification failed: self-signed certificate in certificate chain"},
      {"anchor with ca1's name", &ca1_impostor, false,
       "certificate verification failed: certificate signature failure"},
      {"built-in roots", nullptr, false, "certificate verification failed: unable to get local issuer certificate"},
      {"built-in roots, ca1 sent", nullptr, true,
       "certificate verification failed: self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are chosen per case so that only the sent chain changes. The leaf is passed as
    // an explicit identity, which keeps the helper from adding an anchor of its own.
    auto opt = c.send_ca ? with_chain : exporting("TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(handshake(opt, anchored(c.anchor), {}, &leaf).error, c.error);
  }
}

TEST(VeilTlsConnect, StandardHelloRetryRequestIsRefused) {
  // A server that wants P-256 answers with the standard 2-byte key_share.
  auto opt = exporting("TLS_AES_128_GCM_SHA256");
  opt.groups = "P-256";
  // A standard retry names only the chosen group, two bytes in all. This parser wants four, the
  // group followed by a zero length, so the handshake ends with a parse error instead of a second
  // ClientHello.
  EXPECT_EQ(handshake(opt, standard(false)).error, "ServerHello parse: HelloRetryRequest key_share must be 4 bytes");
}

// A ServerHello body around the given suite and extensions.
base::Bytes server_hello(std::uint16_t suite, base::ByteSpan extensions, bool hrr = false, std::size_t sid_len = 32) {
  base::Bytes body = {0x03, 0x03};
  base::Bytes random(32, 0x11);
  // A HelloRetryRequest has the same message type and layout as a ServerHello and is told apart by
  // this fixed random value. Setting it is enough to switch the parser to its retry rules.
  if (hrr) random = unhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(static_cast<std::uint8_t>(sid_len));
  // Resizing relative to the current size appends the session id bytes, and the length byte just
  // before must state the same count.
  body.resize(body.size() + sid_len, 0x22);
  body.push_back(static_cast<std::uint8_t>(suite >> 8));
  body.push_back(static_cast<std::uint8_t>(suite));
  body.push_back(0);
  body.push_back(static_cast<std::uint8_t>(extensions.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  // The top byte of the three-byte length is fixed at zero, so the helper can describe bodies of
  // up to 65535 bytes, far more than these cases need.
  base::Bytes msg = {0x02, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

const std::string kVersions = "002b00020304";
// The pieces join to 0033 0024 001d 0020 and 32 key bytes of 0xaa. The outer length 0x24 is 36:
// two bytes of group, two of key length and the key.
const std::string kShare =
    "003300240"
    "01d0020" +
    std::string(64, 'a');

TEST(ServerHelloParse, Cases) {
  // Each failing record breaks one rule, and the exact text shows which check caught it. The retry
  // cases differ in their last bytes: 0000 is a correct empty exchange, 0001 claims one byte, and
  // leaving the length out gives the two-byte form. "truncated" announces 42 body bytes but
  // carries two, while "body short" announces two and delivers them, so it passes the length check
  // and fails on the minimum body size.
  struct Case {
    const char* name;
    base::Bytes record;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"valid", server_hello(0x1302, unhex(kVersions + kShare)), nullptr},
      {"tls12 suite", server_hello(0xc02f, unhex(kVersions + kShare)), "unsupported cipher suite 0xC02F"},
      {"p-256 share",
       server_hello(0x1301, unhex(kVersions +
                                  "00330024"
                                  "00170020" +
                                  std::string(64, 'a'))),
       "unsupported named group 0x0017"},
      {"short key",
       server_hello(0x1301, unhex(kVersions +
                                  "00330014"
                                  "001d0010" +
                                  std::string(32, 'a'))),
       "ServerHello parse: X25519 key not 32 bytes"},
      {"no versions", server_hello(0x1301, unhex(kShare)),
       "ServerHello parse: no supported_versions extension confirming TLS 1.3"},
      {"no share", server_hello(0x1301, unhex(kVersions)), "ServerHello parse: no key_share"},
      {"hrr 4-byte share", server_hello(0x1301, unhex(kVersions + "00330004001d0000"), true), nullptr},
      {"hrr 2-byte share", server_hello(0x1301, unhex(kVersions + "00330002001d"), true),
       "ServerHello parse: HelloRetryRequest key_share must be 4 bytes"},
      {"hrr exchange", server_hello(0x1301, unhex(kVersions + "00330004001d0001"), true),
       "ServerHello parse: HelloRetryRequest key_share must have zero-length exchange"},
      {"hrr cipher", server_hello(0xc02f, unhex(kVersions + "00330004001d0000"), true),
       "ServerHello parse: HelloRetryRequest cipher 0xC02F not supported"},
      {"not a server hello", unhex("01000000"), "ServerHello parse: expected ServerHello (2), got 1"},
      {"short", unhex("020000"), "ServerHello parse: handshake too short"},
      {"truncated", unhex("0200002a0303"), "ServerHello parse: ServerHello truncated"},
      {"body short", unhex("020000020303"), "ServerHello parse: ServerHello body too short"},
  };
  for (const auto& c : cases) {
    auto r = parse_server_hello(c.record);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  // Successful rows in the table only prove that parsing did not fail. This repeats the valid
  // record to check the values: 0x1302 maps to AES-256, and the key starts with the 0xaa bytes of
  // the share.
  auto ok = parse_server_hello(server_hello(0x1302, unhex(kVersions + kShare)));
  EXPECT_EQ(ok->suite, CipherSuite::Aes256GcmSha384);
  EXPECT_EQ(ok->session_id.size(), 32u);
  EXPECT_EQ(ok->x25519_public[0], 0xaa);
}

TEST(ClientHello, ExtensionOrderAndServerName) {
  ClientHelloParams p;
  p.server_name = "cdn.example";
  auto walk = [](const base::Bytes& msg) {
    // Skip header, version, random, session id, suites, compression.
    base::ByteReader r(msg);
    // The skipped parts add up to 107 bytes. The second 32 is the session id after its length
    // byte, and the third is sixteen two-byte suites after their length. A change in the number of
    // suites would move the extensions and break this walk.
    r.skip(4 + 2 + 32 + 1 + 32 + 2 + 32 + 2);
    base::ByteReader exts;
    r.get_u16_prefixed(exts);
    std::vector<std::uint16_t> types;
    while (!exts.empty()) {
      std::uint16_t t = 0;
      base::ByteReader body;
      exts.get_u16be(t);
      exts.get_u16_prefixed(body);
      types.push_back(t);
    }
    return types;
  };
  // The order is compared exactly, not just the set, so a moved, added or missing extension fails
  // the test.
  std::vector<std::uint16_t> expect = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005,
                                       0x000d, 0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x4469, 0x0015};
  auto msg = build_client_hello(p);
  EXPECT_EQ(walk(msg), expect);
  // The handshake length excludes its own four-byte header, hence the 4. Only the low two length
  // bytes are read, which is enough for a message below 65536 bytes.
  EXPECT_EQ(msg.size(), 4 + ((std::size_t{msg[2]} << 8) | msg[3]));
  p.server_name = "";
  // The parameters keep a view of these bytes, so the vector has to stay alive until the message
  // has been built.
  const base::Bytes cookie = {0, 2, 7, 7};
  p.cookie = base::ByteSpan(cookie);
  // An empty server name removes the first extension altogether instead of sending an empty one.
  // Once it is gone, index 9 is 0x0033, so the cookie must appear directly before the key share
  // and after 0x0012.
  expect.erase(expect.begin());
  expect.insert(expect.begin() + 9, 0x002c);
  EXPECT_EQ(walk(build_client_hello(p)), expect);
}

TEST(RealitySignal, ChecksTheServerProof) {
  auto server = crypto::generate_x25519();  // the reality key pair
  auto client = crypto::generate_x25519();  // the ClientHello key share
  base::Bytes random(32, 0x5e);
  // X25519 gives the same secret from either side: here from the server's private and the client's
  // public key, and in the check from the client's private and the server's public key.
  auto shared = crypto::x25519_shared(server.private_key.span(), client.public_key);
  base::Bytes sid(32, 0x99);
  // The signal is computed while the front of the session id still holds filler, then written over
  // that filler. The check sees the finished id and still agrees, so the MAC cannot depend on the
  // bytes that carry the signal.
  auto signal = reality_signal(random, shared->span(), sid);
  std::copy(signal.begin(), signal.end(), sid.begin());
  auto check = [&](const base::Bytes& s) {
    auto st = check_reality_signal(random, client.private_key.span(), server.public_key, s);
    return st ? std::string() : st.error().message();
  };
  EXPECT_EQ(check(sid), "");
  auto flipped = sid;
  // Index 3 lies inside the signal itself, so the stored value no longer equals the recomputed
  // one. In the next case the signal is intact and the recomputed value changes instead.
  flipped[3] ^= 0x10;
  EXPECT_EQ(check(flipped), "REALITY signal HMAC verification failed");
  auto tail = sid;
  tail[20] ^= 0x01;  // the rest of the session id is covered by the MAC
  EXPECT_EQ(check(tail), "REALITY signal HMAC verification failed");
  // Eight bytes are too few to hold a signal, and this is reported as missing, not as a failed
  // comparison.
  EXPECT_EQ(check(base::Bytes(8, 0)), "REALITY signal missing from session_id");
}

}  // namespace
}  // namespace vorn::cloak
