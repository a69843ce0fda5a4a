// Transport authentication: the authentication message bytes, the capability
// decisions, and connect_transport end to end against OpenSSL's TLS 1.3
// server, which unmasks the message with its own exported keying material.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "cloak/auth_message.hpp"
#include "cloak/caps_negotiation.hpp"
#include "cloak/transport.hpp"
#include "cloak/vflow_codec.hpp"
#include "cloak/wire_constants.hpp"
#include "openssl_server.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"
#include "support/native_socket.hpp"
#include "support/wine.hpp"

namespace vorn::cloak {
namespace {

using vorn::test::hex;

// All sixteen bytes differ, so a byte swapped or moved within the message shows up in the
// comparison.
const crypto::Uuid kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(AuthMessage, LayoutAndMask) {
  auto at = [](std::int64_t secs) { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); };
  // 258 is 0x0102, which makes the byte order visible: the time field starts 02 01, so it is
  // little endian. The whole message is 1 + 16 + 8 + 1 = 26 bytes.
  auto m = build_auth_message(kUuid, at(258));
  EXPECT_EQ(hex(m),
            "01"
            "00112233445566778899aabbccddeeff"
            "0201000000000000"
            "00");
  // A time before 1970 is written as zero instead of wrapping to a huge unsigned number. Offset 17
  // skips the leading byte and the 16 UUID bytes to reach the eight time bytes.
  EXPECT_EQ(hex(base::ByteSpan(build_auth_message(kUuid, at(-5))).subspan(17, 8)), "0000000000000000");
  auto unmasked = m;
  mask_auth_message(m, base::Bytes(32, 0));
  EXPECT_EQ(m, unmasked);
  base::Bytes mask(32, 0);
  // Only the two ends of the message are touched: 01 XOR 01 gives 00 at the front, and 00 XOR ff
  // gives ff at index 25. The 24 bytes between must stay as they were, which shows that each mask
  // byte lands on its own position.
  mask[0] = 0x01;
  mask[25] = 0xff;
  mask[31] = 0xff;  // bytes past 25 are not used
  mask_auth_message(m, mask);
  EXPECT_EQ(m[0], 0x00);
  EXPECT_EQ(m[25], 0xff);
  EXPECT_EQ(base::Bytes(m.begin() + 1, m.begin() + 25), base::Bytes(unmasked.begin() + 1, unmasked.begin() + 25));
}

TEST(CapsNegotiation, ServerCapsCases) {
  auto caps = [](std::uint32_t version, std::uint32_t flags, std::uint16_t streams, std::uint32_t inflight) {
    return std::move(encode_control(Caps{version, flags, streams, inflight, 3})).value();
  };
  struct Case {
    base::Bytes server;
    const char* error;
    std::uint16_t streams;
    std::uint32_t inflight;
  } cases[] = {
      {caps(0, 0xff, 16, 0), nullptr, 16, 262144},
      {caps(0, 0x01, 1000, 100000), nullptr, 64, 100000},
      {caps(0, 0x01, 64, 500000), nullptr, 64, 262144},
      {caps(1, 0x01, 64, 0), "server CAPS violates v0 (version=1)", 0, 0},
      {caps(0, 0x00, 64, 0), "server CAPS violates v0 (version=0)", 0, 0},
      {std::move(encode_control(HeartbeatPong{{0, 0, 0, 7}})).value(),
       "expected CAPS, got HeartbeatPong { token: [0, 0, 0, 7] }", 0, 0},
      {base::Bytes{0x77}, "unknown VFLOW control op 0x77", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = negotiate_caps(c.server);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, 0u);
    EXPECT_EQ(r->max_streams, c.streams);
    EXPECT_EQ(r->max_inflight_bytes, c.inflight);
    EXPECT_EQ(r->hop_count, 3);
    // The server's bits AND the client's: 0x2f, and 0x40 and 0x80 where the server offered them.
    const auto server_flags = std::get<Caps>(*decode_control(c.server)).flags;
    EXPECT_EQ(r->flags, server_flags & 0xefu);
  }
  EXPECT_EQ(hex(*encode_control(client_caps())),
            "50000000000000002f004000040000"
            "01");
  // Towards a server that offers probes alone, only their bit is added.
  EXPECT_EQ(hex(*encode_control(client_caps(0x81))),
            "5000000000000000af004000040000"
            "01");
}

// The reply-copies bit: set only when the server offers it and the client
// wants it; otherwise the client's Caps are byte for byte those without it.
TEST(CapsNegotiation, ReplyCopiesOnlyWhenOfferedAndWanted) {
  const std::string plain = "50000000000000002f00400004000001";
  struct Case {
    std::uint32_t server_flags;
    std::uint32_t wanted;
    const char* client_hex;
    bool negotiated;
  } cases[] = {
      {0x01, 0, plain.c_str(), false},
      {0x01, kCapsNativeReplyCopies, plain.c_str(), false},
      {0x01 | kCapsNativeReplyCopies, 0, plain.c_str(), false},
      {0x01 | kCapsNativeReplyCopies, kCapsNativeReplyCopies, "50000000000000012f00400004000001", true},
      {0x41 | kCapsNativeReplyCopies, kCapsNativeReplyCopies, "50000000000000016f00400004000001", true},
      // An unknown wanted bit is never sent, offered or not.
      {0xffff, 0x8000, "5000000000000000ef00400004000001", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(*encode_control(client_caps(c.server_flags, c.wanted))), c.client_hex) << c.server_flags;
    auto server = std::move(encode_control(Caps{0, c.server_flags, 64, 0, 1})).value();
    auto r = negotiate_caps(server, c.wanted);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((r->flags & kCapsNativeReplyCopies) != 0, c.negotiated) << c.server_flags;
  }
}

TEST(TransportError, DisplayTexts) {
  EXPECT_EQ(TransportError::io(IoError::write_zero()).message(), "transport I/O: write zero bytes");
  EXPECT_EQ(TransportError::tls("AEAD decrypt failed").message(), "TLS: AEAD decrypt failed");
  EXPECT_EQ(TransportError::from_record(RecordError::frame_too_large(65536)).message(),
            "record framing: VORN frame too large for cloak record: 65536 bytes");
  EXPECT_EQ(TransportError::timeout().message(), "auth deadline exceeded");
  EXPECT_EQ((TransportError{TransportError::Kind::NotVorn, {}, std::nullopt}).message(), "not an VORN connection");
}

struct Dialed {
  std::string error;
  base::Bytes received;
  base::Bytes exported;
  bool no_delay = false;
  bool keep_alive = false;
  std::optional<int> keep_idle_secs;  // nullopt: the system cannot read it back
};

// Runs one connection against a fresh server and collects what each side saw. The client runs on
// this thread and the server is accepted on another, since accepting blocks until the client
// connects. Port 0 lets the system choose a free port, which then overrides any address in params.
Dialed dial(TransportParams params, const base::Clock& clock, const fixture::SelfSigned& id) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  params.server = acceptor.local_endpoint();
  fixture::ServerOptions opt;
  opt.export_label = std::string(kExporterLabel);
  opt.export_context = std::string(kExporterContext);
  // The server expects exactly one authentication message, so the bytes it received can be
  // compared as a whole.
  opt.echo_bytes = kAuthMessageSize;
  std::optional<fixture::OpenSslServer> server;
  std::thread accepter([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    server.emplace(vorn::test::take_native_socket(s), id, opt);
  });
  auto result = vorn::test::run_to_end(io, connect_transport(std::move(params), clock));
  Dialed out;
  if (!result) out.error = result.error().message();
  if (result) {
    auto& socket = result->stream.socket();
    asio::ip::tcp::no_delay no_delay;
    asio::socket_base::keep_alive keep_alive;
    vorn::test::TcpKeepIdle idle;
    socket.get_option(no_delay);
    socket.get_option(keep_alive);
    // Only the idle time is read with an error code, because some systems cannot report it. The
    // other two options use the throwing form, so a failure there ends the test.
    asio::error_code idle_error;
    socket.get_option(idle, idle_error);
    out.no_delay = no_delay.value();
    out.keep_alive = keep_alive.value();
    if (!idle_error) out.keep_idle_secs = idle.value();
    socket.close();
  }
  // The server object is created inside the accepting thread, so that thread must be joined before
  // the object is touched. The second join waits for the server itself to finish, after which its
  // results can be read.
  accepter.join();
  server->join();
  out.received = server->received;
  out.exported = server->exported;
  return out;
}

TEST(ConnectTransport, AuthenticatesOverOpenSslAndServerUnmasks) {
  static const fixture::SelfSigned id("localhost");
  // A manual clock stands still unless moved, so the message can be rebuilt below with the same
  // timestamp that the client used. The system clock could tick over a second in between.
  base::ManualClock clock;
  TransportParams params;
  params.server_name = "localhost";
  params.uuid = kUuid;
  params.certificate_mode = CertificateMode::TrustedCertificate;
  params.trusted_certificate = id.der;
  auto d = dial(params, clock, id);
  ASSERT_EQ(d.error, "");
  EXPECT_TRUE(d.no_delay);
  EXPECT_TRUE(d.keep_alive);
  // Outside Wine a missing idle time fails the comparison. Under Wine it may be missing, but a
  // value that is reported must still be 25.
  if (d.keep_idle_secs || !vorn::test::running_under_wine()) {
    EXPECT_EQ(d.keep_idle_secs, 25);
  }
  ASSERT_EQ(d.received.size(), kAuthMessageSize);
  ASSERT_EQ(d.exported.size(), 32u);
  AuthMessage m{};
  std::copy(d.received.begin(), d.received.end(), m.begin());
  mask_auth_message(m, d.exported);  // XOR again undoes the mask
  EXPECT_EQ(m, build_auth_message(kUuid, clock.wall_now()));

  // The second identity has the same host name but another key, and the server still presents the
  // first one. Only the trust anchor is wrong, so a host name error cannot mask the result. The
  // empty received bytes show that the authentication message is not sent before the certificate
  // has been accepted.
  fixture::SelfSigned stranger("localhost");
  params.trusted_certificate = stranger.der;
  auto bad = dial(params, clock, id);
  EXPECT_EQ(bad.error.rfind("TLS: certificate verification failed: ", 0), 0u) << bad.error;
  EXPECT_TRUE(bad.received.empty());
}

TEST(ConnectTransport, RefusedConnectionIsAnIoError) {
  asio::io_context io;
  asio::ip::tcp::endpoint closed;
  {
    // Binding and then dropping an acceptor yields a loopback port with no listener, so the
    // connection attempt is refused.
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    closed = a.local_endpoint();
  }
  TransportParams params;
  params.server = closed;
  params.server_name = "localhost";
  auto r = vorn::test::run_to_end(io, connect_transport(params, base::system_clock()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Io);
  // Only the prefix is compared, since the text after it comes from the operating system and
  // varies.
  EXPECT_EQ(r.error().message().rfind("transport I/O: ", 0), 0u);
}

}  // namespace
}  // namespace vorn::cloak
