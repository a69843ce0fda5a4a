// A whole reality-mode handshake with a HelloRetryRequest, against a small
// scripted TLS 1.3 server written out step by step in this file: the
// tunnel server's transcript rule, the normalized ServerHello, the signal,
// the client Finished, application keys and the exporter. Its secrets come
// from the shared key schedule, which tls_key_schedule_test pins.
#include <gtest/gtest.h>

#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "cloak/reality_signal.hpp"
#include "cloak/record_protector.hpp"
#include "cloak/tls_constants.hpp"
#include "cloak/tls_key_schedule.hpp"
#include "cloak/veil_tls_connect.hpp"
#include "crypto/digest.hpp"
#include "crypto/x25519.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"

namespace vorn::cloak {
namespace {

using crypto::HashAlgorithm;
using vorn::test::hex;
using vorn::test::unhex;
// Each test runs a scripted server in its own thread on one end of a loopback pair, while
// connect_reality drives the real client on the other. The script appends handshake messages to a
// running transcript and hashes it at fixed points to get traffic secrets and Finished values, so
// the order of appending and hashing must match the client's exactly. The server leaves what it
// saw in its fields, and the tests compare them with the client's Result once the thread has been
// joined.
constexpr auto kHash = HashAlgorithm::Sha256;
constexpr auto kSuite = CipherSuite::Aes128GcmSha256;

base::Bytes cat(std::initializer_list<base::ByteSpan> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes a zero for the top byte of the 24-bit length, so the body must stay below 65536 bytes.
// The 86-byte retry body in run() gets the length bytes 00 00 56.
base::Bytes handshake_message(std::uint8_t type, const base::Bytes& body) {
  base::Bytes h = {type, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  return cat({h, body});
}

base::Bytes plain_record(ContentType type, const base::Bytes& body) {
  base::Bytes h = {static_cast<std::uint8_t>(type), 3, 3, static_cast<std::uint8_t>(body.size() >> 8),
                   static_cast<std::uint8_t>(body.size())};
  return cat({h, body});
}

struct ScriptedServer {
  explicit ScriptedServer(asio::ip::tcp::socket& socket) : s(socket), reality(crypto::generate_x25519()) {}
  asio::ip::tcp::socket& s;
  crypto::X25519KeyPair reality;
  bool corrupt_signal = false;
  // Filled in by the run.
  bool got_client_finished = false;
  std::string app_data;
  base::Bytes exported;

  // The header starts as zeros, so a connection that ends before a record arrives gives type 0 and
  // an empty body, which matches none of the types run() checks for. A length of 01 2c reads as
  // 300 bytes.
  std::pair<ContentType, base::Bytes> read_record() {
    std::uint8_t h[5] = {};
    std::error_code ec;
    asio::read(s, asio::buffer(h), ec);
    base::Bytes body(static_cast<std::size_t>(h[3]) << 8 | h[4]);
    asio::read(s, asio::buffer(body), ec);
    if (ec) return {ContentType{0}, {}};
    return {ContentType{h[0]}, body};
  }
  void send(const base::Bytes& b) {
    std::error_code ec;
    asio::write(s, asio::buffer(b), ec);
  }
  // Searches for a key_share extension that holds exactly one X25519 entry: type 0033, length 38,
  // list length 36, group 001d, key length 32. The pattern is 20 hex digits long, so the key is
  // the 64 digits after it. Any other layout gives an empty result.
  static base::Bytes key_share_of(const base::Bytes& ch) {
    auto all = hex(ch);
    auto at = all.find(
        "00330026002400"
        "1d0020");
    return at == std::string::npos ? base::Bytes{} : unhex(all.substr(at + 20, 64));
  }

  void run() {
    auto [t1, ch1] = read_record();
    if (t1 != ContentType::Handshake) return;
    // Offsets into the ClientHello message: 4 bytes of handshake header and 2 of version put the
    // random at 6 to 37. Byte 38 is the session id length, and the id is taken as 32 bytes from
    // 39.
    base::Bytes client_random(ch1.begin() + 6, ch1.begin() + 38);
    base::Bytes client_sid(ch1.begin() + 39, ch1.begin() + 71);
    // The tunnel server's retry: 4-byte key_share, no cookie; the first
    // ClientHello stays in the transcript as it is.
    base::Bytes hrr_body =
        cat({unhex("0303cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c20"), client_sid,
             unhex("130100000e002b00020304"
                   "00330004001d0000")});
    // A HelloRetryRequest is a ServerHello with the fixed random of RFC 8446, so it carries the
    // ServerHello message type. Its extensions take 6 + 8 = 14 bytes, the 000e in the body.
    base::Bytes hrr = handshake_message(kHandshakeServerHello, hrr_body);
    send(plain_record(ContentType::Handshake, hrr));
    auto [t2, ch2] = read_record();
    if (t2 != ContentType::Handshake) return;
    base::Bytes transcript = cat({ch1, hrr, ch2});
    base::Bytes client_share = key_share_of(ch2);

    auto eph = crypto::generate_x25519();
    // The second ClientHello's share is used twice: here with the server's long-lived key to
    // compute the signal, and later with the ephemeral key to get the handshake secrets.
    auto reality_shared = crypto::x25519_shared(reality.private_key.span(), client_share);
    base::Bytes sid(32, 0x5a);
    // The signal is computed while sid still holds only the filler, then copied over its front. It
    // uses the random of the first ClientHello but the key share of the second.
    auto signal = reality_signal(client_random, reality_shared->span(), sid);
    std::copy(signal.begin(), signal.end(), sid.begin());
    if (corrupt_signal) sid[0] ^= 0x80;
    base::Bytes random(32, 0x77);
    // Builds the same ServerHello around either session id, so the sent and hashed copies differ
    // in nothing else. The extension length 002e is 46: 6 bytes of supported_versions and 40 of
    // key_share.
    auto sh_for = [&](const base::Bytes& session) {
      return handshake_message(kHandshakeServerHello, cat({unhex("0303"), random, unhex("20"), session,
                                                           unhex("130100002e002b00020304"
                                                                 "00330024001d0020"),
                                                           eph.public_key}));
    };
    send(plain_record(ContentType::Handshake, sh_for(sid)));
    send(unhex("140303000101"));                         // a middlebox-compatibility ChangeCipherSpec
    // Hashing the client's own session id keeps the signal, intact or corrupted, out of the key
    // schedule. Both sides therefore still derive the same keys when corrupt_signal is set.
    transcript = cat({transcript, sh_for(client_sid)});  // normalized copy

    auto shared = crypto::x25519_shared(eph.private_key.span(), client_share);
    TlsKeySchedule schedule(kSuite, shared->span());
    schedule.derive_handshake_secrets(crypto::digest(kHash, transcript));
    auto keys = [](const crypto::SecretBytes& secret) { return *traffic_protector(kSuite, secret); };
    auto server_hs = keys(schedule.server_handshake_secret());
    auto client_hs = keys(schedule.client_handshake_secret());

    base::Bytes ee = handshake_message(kHandshakeEncryptedExtensions, unhex("0000"));
    transcript = cat({transcript, ee});
    // The server Finished covers the transcript up to EncryptedExtensions, so it is computed
    // before being appended. No Certificate or CertificateVerify is sent in this mode.
    base::Bytes fin = handshake_message(
        kHandshakeFinished,
        schedule.finished_verify_data(schedule.server_handshake_secret(), crypto::digest(kHash, transcript)));
    transcript = cat({transcript, fin});
    base::Bytes flight = cat({ee, fin}), out;
    server_hs.protect(flight, ContentType::Handshake, out);
    send(out);

    // This hash, which ends with the server Finished, serves both the client Finished and the
    // application secrets. The client Finished is not added before those are derived.
    const auto th_fin = crypto::digest(kHash, transcript);
    auto [t3, cfin] = read_record();
    if (t3 != ContentType::ApplicationData) return;
    // The header is rebuilt because it is the additional data of the record. One length byte is
    // enough: 36 bytes of Finished, 1 of inner type and 16 of tag make 53.
    const base::Bytes fin_header = {23, 3, 3, 0, static_cast<std::uint8_t>(cfin.size())};
    auto opened = client_hs.open(fin_header, cfin);
    base::Bytes expect = handshake_message(kHandshakeFinished,
                                           schedule.finished_verify_data(schedule.client_handshake_secret(), th_fin));
    got_client_finished = opened && opened->inner_type == static_cast<std::uint8_t>(ContentType::Handshake) &&
                          base::Bytes(cfin.begin(), cfin.begin() + static_cast<long>(opened->content_size)) == expect;

    schedule.derive_application_secrets(th_fin);
    auto server_ap = keys(schedule.server_application_secret());
    auto client_ap = keys(schedule.client_application_secret());
    auto ekm = schedule.export_keying_material("EXPORTER-test", "ctx", 32);
    exported.assign(ekm.span().begin(), ekm.span().end());

    // The application protectors are new, so their sequence numbers start at 0 again. If the
    // client closes instead of sending data, the type check ends the run before a reply.
    auto [t4, app] = read_record();
    if (t4 != ContentType::ApplicationData) return;
    base::Bytes header = {23, 3, 3, static_cast<std::uint8_t>(app.size() >> 8), static_cast<std::uint8_t>(app.size())};
    if (auto r = client_ap.open(header, app))
      app_data.assign(app.begin(), app.begin() + static_cast<long>(r->content_size));
    base::Bytes reply;
    const base::Bytes pong = {'p', 'o', 'n', 'g'};
    server_ap.protect(pong, ContentType::ApplicationData, reply);
    send(reply);
  }
};

struct Result {
  std::string error;
  std::string reply;
  base::Bytes exported;
};

// The client lambda captures by reference and must outlive its coroutine, so it stays a local
// until run_to_end returns. Joining the peer afterwards lets the tests read the server's fields
// without a lock.
Result connect_reality(ScriptedServer& server, vorn::test::LoopbackPair& net) {
  std::thread peer([&] { server.run(); });
  VeilTlsConfig config;
  config.server_name = "www.masquerade.test";
  config.reality = true;
  config.reality_public_key = server.reality.public_key;
  config.exporter = ExporterRequest{"EXPORTER-test", "ctx", 32};
  auto client = [&]() -> asio::awaitable<Result> {
    auto stream = co_await veil_tls_connect(std::move(net.client), config);
    if (!stream) co_return Result{stream.error().message(), {}, {}};
    Result out;
    auto ekm = stream->exported_keying_material()->span();
    out.exported.assign(ekm.begin(), ekm.end());
    const base::Bytes ping = {'p', 'i', 'n', 'g'};
    if (!(co_await stream->write_all(ping)).ok()) co_return Result{"write failed", {}, {}};
    out.reply.resize(4);
    if (!(co_await stream->read_exact(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.reply.data()), 4)))
             .ok())
      co_return Result{"read failed", {}, {}};
    co_return out;
  };
  auto r = vorn::test::run_to_end(net.io, client());
  peer.join();
  return r;
}

TEST(RealityHandshake, WithHelloRetryAgainstScriptedServer) {
  vorn::test::LoopbackPair net;
  ScriptedServer server(net.server);
  auto r = connect_reality(server, net);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(server.got_client_finished);
  EXPECT_EQ(server.app_data, "ping");
  EXPECT_EQ(r.reply, "pong");
  EXPECT_EQ(r.exported, server.exported);
}

// The expected Finished shows that the keys agreed and that the client completed its flight before
// reporting the bad signal.
TEST(RealityHandshake, BadSignalIsReportedAfterTheClientFinished) {
  vorn::test::LoopbackPair net;
  ScriptedServer server(net.server);
  server.corrupt_signal = true;
  auto r = connect_reality(server, net);
  EXPECT_EQ(r.error, "REALITY signal HMAC verification failed");
  EXPECT_TRUE(server.got_client_finished);
}

}  // namespace
}  // namespace vorn::cloak
