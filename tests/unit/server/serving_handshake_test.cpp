// Both serving handshakes against the client's own handshake on loopback:
// standard mode through OpenSSL's server (verification off, on against a
// test authority, and on for a wrong name) and reality mode (right key,
// wrong key, HelloRetryRequest, handing strangers on unanswered, and the
// masquerade origin's flight read and copied). Each
// success must agree on the exported keying material and carry cloak
// records both ways afterwards.
#include <gtest/gtest.h>

#include <thread>

#include <asio/read.hpp>
#include <openssl/ssl.h>
#include <asio/write.hpp>

#include "cloak/client_hello.hpp"
#include "cloak/cloak_record.hpp"
#include "cloak/server_hello.hpp"
#include "cloak/veil_tls_connect.hpp"
#include "cloak/wire_constants.hpp"
#include "crypto/x25519.hpp"
#include "server/origin_flight_fetch.hpp"
#include "server/reality_accept.hpp"
#include "server/standard_accept.hpp"
#include "server_fixture.hpp"
#include "support/loopback.hpp"
#include "unit/cloak/openssl_server.hpp"

namespace vorn::server {
namespace {

using cloak::VeilTlsStream;
using ClientResult = base::Result<VeilTlsStream, cloak::VeilTlsError>;
using ServerResult = base::Result<VeilTlsStream, HandshakeError>;

// Asks for 32 bytes of exported keying material, which expect_working_session later compares with
// the server's. Verification is not requested here; tests that want it set verify and the trusted
// certificate themselves.
cloak::VeilTlsConfig client_config() {
  cloak::VeilTlsConfig c;
  c.server_name = "localhost";
  c.exporter = cloak::ExporterRequest{std::string(cloak::kExporterLabel), std::string(cloak::kExporterContext), 32};
  return c;
}

// Loads a new context on every call, so a test that restricts the cipher suites of its own context
// leaves the others unaffected. It throws because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::shared_ptr<const StandardTlsContext> standard_context() {
  const auto& certs = fixture::TestCertificates::get();
  auto ctx = StandardTlsContext::load(certs.certificate, certs.key);
  if (!ctx) throw std::runtime_error(ctx.error().message());
  return *ctx;
}

asio::awaitable<ServerResult> serve_standard(asio::ip::tcp::socket socket) {
  co_return co_await accept_standard(std::move(socket), standard_context());
}

// Takes a context the test has already adjusted. The coroutine holds its own shared reference, so
// the context lives at least until the handshake call takes it over.
asio::awaitable<ServerResult> serve_standard_with(asio::ip::tcp::socket socket,
                                                  std::shared_ptr<const StandardTlsContext> context) {
  co_return co_await accept_standard(std::move(socket), std::move(context));
}

// The settings are passed by pointer and not copied into the coroutine, so the caller must keep
// them alive until it has finished. The tests hold them in a local that outlives the run.
asio::awaitable<ServerResult> serve_reality(asio::ip::tcp::socket socket, const RealitySettings* settings) {
  co_return co_await accept_reality(std::move(socket), *settings);
}

asio::awaitable<ClientResult> dial(asio::ip::tcp::socket socket, cloak::VeilTlsConfig config) {
  co_return co_await cloak::veil_tls_connect(std::move(socket), std::move(config));
}

// One cloak record each way; returns what each side received.
asio::awaitable<std::string> send_then_receive(VeilTlsStream* stream, std::string text) {
  // The span only views the text. That works across the awaits because text is a by-value
  // parameter and so lives in the coroutine frame.
  const base::ByteSpan frame(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Both sides finish writing before they read. This cannot stall as long as one of the two
  // messages is small: the side with the short text soon turns to reading and drains the long one.
  // Two messages larger than the socket buffers could leave both sides stuck in their writes.
  // Errors come back as text, so a failed comparison shows which step broke.
  if (auto st = co_await cloak::write_cloak_record(*stream, frame); !st) co_return "write: " + st.error().message();
  auto got = co_await cloak::read_cloak_record(*stream);
  if (!got) co_return "read: " + got.error().message();
  co_return std::string(got->begin(), got->end());
}

// A failed ASSERT leaves only this helper and not the test that called it, so tests call it as
// their last step.
void expect_working_session(test::LoopbackPair& pair, ClientResult& client, ServerResult& server) {
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server) << server.error().message();
  // Both values must be present before the comparison dereferences them.
  ASSERT_TRUE(client->exported_keying_material() && server->exported_keying_material());
  EXPECT_TRUE(
      std::ranges::equal(client->exported_keying_material()->span(), server->exported_keying_material()->span()));
  // Long enough to span several TLS records.
  const std::string big(40000, 'z');
  // The client's text is 12 + 40000 bytes. A TLS 1.3 record carries at most 16384 bytes of
  // plaintext, so it needs at least three records, and the reader has to join them into one cloak
  // record.
  auto [at_client, at_server] = test::run_both(pair.io, send_then_receive(&*client, "from client " + big),
                                               send_then_receive(&*server, "from server"));
  EXPECT_EQ(at_client, "from server");
  EXPECT_EQ(at_server.size(), 12 + big.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the first 80 characters instead of two
  // strings of 40012.
  EXPECT_TRUE(at_server == "from client " + big) << at_server.substr(0, 80);
}

TEST(StandardHandshake, ClientWithoutVerificationGetsAWorkingSession) {
  test::LoopbackPair pair;
  auto [client, server] =
      test::run_both(pair.io, dial(std::move(pair.client), client_config()), serve_standard(std::move(pair.server)));
  expect_working_session(pair, client, server);
}

TEST(StandardHandshake, ClientVerifiesTheChainAgainstTheTestAuthority) {
  test::LoopbackPair pair;
  auto config = client_config();
  // The trusted certificate is the authority made together with the server's certificate, and the
  // name from client_config, localhost, is the one that certificate was made for.
  config.verify = true;
  config.trusted_certificate = fixture::TestCertificates::get().ca_der;
  auto [client, server] =
      test::run_both(pair.io, dial(std::move(pair.client), config), serve_standard(std::move(pair.server)));
  expect_working_session(pair, client, server);
}

TEST(StandardHandshake, ClientRefusesACertificateForAnotherName) {
  test::LoopbackPair pair;
  auto config = client_config();
  // The authority is still the right one, so the name is the only thing left to refuse.
  config.server_name = "other.example";
  config.verify = true;
  config.trusted_certificate = fixture::TestCertificates::get().ca_der;
  auto [client, server] =
      test::run_both(pair.io, dial(std::move(pair.client), config), serve_standard(std::move(pair.server)));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, cloak::VeilTlsError::Kind::CertificateInvalid) << client.error().message();
  // The server fails too, since a client that rejects the certificate never sends the Finished
  // message the server needs.
  EXPECT_FALSE(server);
}

// Each suite the client offers works with both serving handshakes.
class SuiteChoice : public ::testing::TestWithParam<cloak::CipherSuite> {};

TEST_P(SuiteChoice, StandardServerRestrictedToTheSuite) {
  // The handshake must be given this same context, because the restriction below is set on it.
  auto context = standard_context();
  static constexpr const char* kNames[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"};
  // The suites are numbered 0x1301 to 0x1303 in TLS 1.3, so subtracting 0x1301 gives the index
  // into kNames: ChaCha20-Poly1305, 0x1303, picks entry 2. OpenSSL returns 1 when it accepts the
  // list. The call has to come before the handshake, as a connection takes its suites from the
  // context when it is created.
  ASSERT_EQ(
      SSL_CTX_set_ciphersuites(static_cast<SSL_CTX*>(context->native()), kNames[static_cast<int>(GetParam()) - 0x1301]),
      1);
  test::LoopbackPair pair;
  auto [client, server] = test::run_both(pair.io, dial(std::move(pair.client), client_config()),
                                         serve_standard_with(std::move(pair.server), context));
  expect_working_session(pair, client, server);
}

TEST_P(SuiteChoice, RealityServerPreferringTheSuite) {
  auto server_key = crypto::generate_x25519();
  RealitySettings settings{server_key.private_key, false, GetParam(), {}};
  auto config = client_config();
  config.reality = true;
  config.reality_public_key = server_key.public_key;
  test::LoopbackPair pair;
  auto [client, server] =
      test::run_both(pair.io, dial(std::move(pair.client), config), serve_reality(std::move(pair.server), &settings));
  expect_working_session(pair, client, server);
}

INSTANTIATE_TEST_SUITE_P(Suites, SuiteChoice,
                         ::testing::Values(cloak::CipherSuite::Aes128GcmSha256, cloak::CipherSuite::Aes256GcmSha384,
                                           cloak::CipherSuite::ChaCha20Poly1305Sha256));

struct RealityCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores only, as gtest requires.
  const char* name;
  bool hello_retry;
  bool wrong_key;
};

class RealityHandshake : public ::testing::TestWithParam<RealityCase> {};

TEST_P(RealityHandshake, SignalDecidesTheOutcome) {
  const auto& param = GetParam();
  auto server_key = crypto::generate_x25519();
  RealitySettings settings{server_key.private_key, param.hello_retry, std::nullopt, {}};
  auto config = client_config();
  config.reality = true;
  config.server_name = "www.example.com";
  config.reality_public_key = param.wrong_key ? crypto::generate_x25519().public_key : server_key.public_key;

  test::LoopbackPair pair;
  auto [client, server] =
      test::run_both(pair.io, dial(std::move(pair.client), config), serve_reality(std::move(pair.server), &settings));
  if (!param.wrong_key) {
    expect_working_session(pair, client, server);
    return;
  }
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "REALITY signal HMAC verification failed");
  // The refusal comes after the client Finished, which the server accepted.
  EXPECT_TRUE(server) << server.error().message();
}

INSTANTIATE_TEST_SUITE_P(Cases, RealityHandshake,
                         ::testing::Values(RealityCase{"RightKey", false, false},
                                           RealityCase{"RightKeyAfterHelloRetry", true, false},
                                           RealityCase{"WrongKey", false, true},
                                           RealityCase{"WrongKeyAfterHelloRetry", true, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace vorn::server

namespace vorn::server {
namespace {

// Drops the result on purpose: the peer hangs up after the retry request, so this handshake is not
// expected to complete.
asio::awaitable<void> serve_and_drop(asio::ip::tcp::socket socket, const RealitySettings* settings) {
  co_await accept_reality(std::move(socket), *settings);
}

// The serving side of the retry, byte by byte: the first answer is a
// HelloRetryRequest with the 4-byte key_share, echoing the session id.
TEST(RealityHandshake, RetryRequestHasTheTunnelForm) {
  auto server_key = crypto::generate_x25519();
  RealitySettings settings{server_key.private_key, true, std::nullopt, {}};
  test::LoopbackPair pair;
  cloak::ClientHelloParams hello;
  hello.random.fill(0x11);
  hello.session_id.fill(0x22);
  hello.x25519_public = crypto::generate_x25519().public_key;
  hello.server_name = "www.example.com";
  const auto record = cloak::client_hello_record(cloak::build_client_hello(hello));
  asio::write(pair.client, asio::buffer(record));
  asio::co_spawn(pair.io, serve_and_drop(std::move(pair.server), &settings), test::rethrow_if);
  std::thread runner([&] { pair.io.run(); });
  std::array<std::uint8_t, 5> header{};
  asio::read(pair.client, asio::buffer(header));
  base::Bytes body(std::size_t{header[3]} << 8 | header[4]);
  asio::read(pair.client, asio::buffer(body));
  pair.client.close();
  runner.join();

  ASSERT_EQ(header[0], 22);
  auto parsed = cloak::parse_server_hello(body);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->hello_retry);
  EXPECT_TRUE(std::ranges::equal(parsed->session_id, hello.session_id));
  const std::array<std::uint8_t, 8> tail = {0x00, 0x33, 0x00, 0x04, 0x00, 0x1d, 0x00, 0x00};
  EXPECT_TRUE(std::ranges::equal(base::ByteSpan(body).last(8), tail));
}

}  // namespace
}  // namespace vorn::server

namespace vorn::server {
namespace {

// The optional belongs to the caller and is filled only when the connection is handed on. The
// other reality tests leave this argument out and so have nowhere to hand a stranger to.
asio::awaitable<ServerResult> serve_reality_or_pass(asio::ip::tcp::socket socket, const RealitySettings* settings,
                                                    std::optional<Passthrough>* passthrough) {
  co_return co_await accept_reality(std::move(socket), *settings, passthrough);
}

// With a place to hand strangers to, the reality server answers nothing but
// the tunnel client's own hello: anything else comes out unanswered with
// every byte it sent, at once (plain text is not waited on for a record
// length it never meant), and the connection still open.
TEST(RealityHandshake, HandsOnWhatIsNotTheTunnelClientsHello) {
  auto server_key = crypto::generate_x25519();
  RealitySettings settings{server_key.private_key, false, std::nullopt, {}};
  cloak::ClientHelloParams ordinary;
  ordinary.random.fill(0x11);
  ordinary.session_id.fill(0x22);
  ordinary.x25519_public = crypto::generate_x25519().public_key;
  ordinary.server_name = "www.example.com";
  const std::string http = "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
  const struct {
    const char* name;
    base::Bytes sent;
  } cases[] = {
      {"plain HTTP", base::Bytes(http.begin(), http.end())},
      {"an ordinary ClientHello", cloak::client_hello_record(cloak::build_client_hello(ordinary))},
      {"a handshake record that holds no ClientHello", {0x16, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    test::LoopbackPair pair;
    asio::write(pair.client, asio::buffer(c.sent));
    // The prober's FIN: a server that waited for more would end in an error.
    pair.client.shutdown(asio::socket_base::shutdown_send);
    std::optional<Passthrough> passthrough;
    auto result = test::run_to_end(pair.io, serve_reality_or_pass(std::move(pair.server), &settings, &passthrough));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "not a tunnel client: handed to the masquerade origin") << c.name;
    ASSERT_TRUE(passthrough) << c.name;
    EXPECT_EQ(passthrough->already_read, c.sent) << c.name;
    // Nothing was answered, and the connection is the origin's to use.
    const std::string reply = "from the origin";
    asio::write(passthrough->socket, asio::buffer(reply));
    std::string got(reply.size(), '\0');
    asio::read(pair.client, asio::buffer(got));
    EXPECT_EQ(got, reply) << c.name;
  }

  // The tunnel client itself is answered.
  auto config = client_config();
  config.reality = true;
  config.server_name = "www.example.com";
  config.reality_public_key = server_key.public_key;
  test::LoopbackPair pair;
  std::optional<Passthrough> passthrough;
  auto [client, server] = test::run_both(pair.io, dial(std::move(pair.client), config),
                                         serve_reality_or_pass(std::move(pair.server), &settings, &passthrough));
  EXPECT_FALSE(passthrough);
  expect_working_session(pair, client, server);
}

}  // namespace
}  // namespace vorn::server

namespace vorn::server {
namespace {

asio::awaitable<base::Result<OriginFlight, std::string>> read_flight(asio::ip::tcp::socket* socket,
                                                                     asio::thread_pool* pool) {
  co_return co_await read_origin_flight(*socket, "origin.test", std::chrono::seconds(10), *pool);
}

bool holds(const base::Bytes& haystack, const base::Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The origin's flight as OpenSSL's server sends it (a chain of two, the
// suite it picks), then today's client taking our copy of it in reality
// mode: it hashes the origin's Certificate and our stand-in signature into
// the transcript and checks neither.
TEST(RealityHandshake, ClientTakesTheOriginsFlight) {
  const cloak::fixture::Identity ca("Origin Test CA", true, nullptr);
  const cloak::fixture::Identity leaf("origin.test", false, &ca);
  asio::thread_pool pool(1);
  for (const auto& [suites, suite] :
       {std::pair{"TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", cloak::CipherSuite::Aes128GcmSha256},
        std::pair{"TLS_AES_256_GCM_SHA384", cloak::CipherSuite::Aes256GcmSha384}}) {
    SCOPED_TRACE(suites);
    cloak::fixture::ServerOptions opt;
    opt.ciphersuites = suites;
    opt.groups = "X25519:P-256";
    opt.chain = {&ca};
    test::LoopbackPair origin_pair;
    cloak::fixture::OpenSslServer origin(test::take_native_socket(origin_pair.server), leaf, opt);
    auto flight = test::run_to_end(origin_pair.io, read_flight(&origin_pair.client, &pool));
    origin.join();
    ASSERT_TRUE(flight) << flight.error();
    EXPECT_TRUE(origin.accepted);
    EXPECT_EQ(flight->suite, suite);
    EXPECT_EQ(flight->chain_length, 2u);
    EXPECT_TRUE(holds(flight->certificate, leaf.der) && holds(flight->certificate, ca.der));
    EXPECT_EQ(flight->signature_scheme, 0x0403);
    EXPECT_GE(flight->signature_size, 68u);
    EXPECT_LE(flight->signature_size, 72u);
    ASSERT_TRUE(flight->stand_in);
    // OpenSSL's server sends two tickets.
    EXPECT_EQ(flight->session_tickets.size(), 2u);

    auto holder = std::make_shared<OriginFlightHolder>();
    holder->set(std::make_shared<const OriginFlight>(*flight));
    auto server_key = crypto::generate_x25519();
    RealitySettings settings{server_key.private_key, false, std::nullopt, holder};
    auto config = client_config();
    config.reality = true;
    config.server_name = "origin.test";
    config.reality_public_key = server_key.public_key;
    test::LoopbackPair pair;
    auto [client, server] =
        test::run_both(pair.io, dial(std::move(pair.client), config), serve_reality(std::move(pair.server), &settings));
    expect_working_session(pair, client, server);
  }
}

}  // namespace
}  // namespace vorn::server
