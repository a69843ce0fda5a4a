// The handshake machine with no socket: records go in, and it says what to
// write and what it waits for, as a trace of one run.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloak/client_hello.hpp"
#include "cloak/tls_client_handshake.hpp"
#include "cloak/tls_constants.hpp"
#include "cloak/tls_key_schedule.hpp"
#include "crypto/digest.hpp"
#include "crypto/x25519.hpp"
#include "support/hex.hpp"

namespace vorn::cloak {
namespace {

using Wait = TlsClientHandshake::Wait;
using State = TlsClientHandshake::State;
using vorn::test::unhex;
constexpr auto kSuite = CipherSuite::Aes128GcmSha256;

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

// The three-byte length counts the body alone, so an EncryptedExtensions body of two bytes gives
// 08 00 00 02 followed by those bytes. The result has no record header, which lets the same bytes
// serve as record payload and as transcript input.
base::Bytes handshake_message(std::uint8_t type, base::ByteSpan body) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.put_u8(type);
  w.put_u24be(static_cast<std::uint32_t>(body.size()));
  w.put_bytes(body);
  return out;
}

// A plaintext record and the view of it the socket driver would hand over.
base::Bytes plain_record(ContentType type, base::ByteSpan body) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.put_u8(static_cast<std::uint8_t>(type));
  w.put_u16be(kTlsVersion12);
  w.put_u16be(static_cast<std::uint16_t>(body.size()));
  w.put_bytes(body);
  return out;
}

// The record only points into the given buffer: five header bytes, then a writable body. The
// buffer must therefore outlive every use of the record and hold at least five bytes, or the body
// length would wrap around.
TlsRecord as_record(base::Bytes& wire) {
  return {wire[0], base::ByteSpan(wire.data(), 5), std::span<std::uint8_t>(wire.data() + 5, wire.size() - 5)};
}

TEST(TlsClientHandshake, TraceOfAHandshakeWithoutASocket) {
  VeilTlsConfig config;
  config.server_name = "tunnel.test";
  config.exporter = ExporterRequest{"EXPORTER-test", "", 32};
  // Pinning the random, session id and private key makes the ClientHello reproducible. The test
  // needs the exact bytes twice, to compare the output and to start its own transcript, and it
  // needs the private key to work out the client's public share.
  HandshakeInputs inputs;
  inputs.random = filled(1);
  inputs.session_id = filled(2);
  inputs.private_key = filled(3);
  config.fixed_inputs = inputs;
  TlsClientHandshake hs(config);

  // The ClientHello goes out first; then the machine waits for the server.
  auto step = hs.start();
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, Wait::Record);
  ClientHelloParams p{
      inputs.random, inputs.session_id, *crypto::x25519_public_key(inputs.private_key), "tunnel.test", {}};
  const base::Bytes client_hello = build_client_hello(p);
  EXPECT_EQ(hs.output(), client_hello_record(client_hello));
  hs.output().clear();

  auto server = crypto::generate_x25519();
  base::Bytes sh_body = unhex("0303");
  // Growing the two version bytes to 34 appends a 32-byte server random of 0x31. The session id
  // that follows must echo the client's, as TLS 1.3 requires of a server.
  sh_body.resize(2 + 32, 0x31);
  sh_body.push_back(32);
  sh_body.insert(sh_body.end(), inputs.session_id.begin(), inputs.session_id.end());
  // After suite 1301 and a zero compression byte, 002e announces 46 bytes of extensions: six for
  // supported_versions and 40 for key_share. The key_share length 0024 is 36, made of group, key
  // length and the 32 key bytes appended last.
  const base::Bytes tail = unhex(
      "130100"
      "002e"
      "002b00020304"
      "00330024001d0020");
  sh_body.insert(sh_body.end(), tail.begin(), tail.end());
  sh_body.insert(sh_body.end(), server.public_key.begin(), server.public_key.end());
  const base::Bytes sh = handshake_message(kHandshakeServerHello, sh_body);
  base::Bytes sh_record = plain_record(ContentType::Handshake, sh);
  step = hs.on_record(as_record(sh_record));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, Wait::Record);
  EXPECT_EQ(hs.state(), State::ReadEncryptedHandshake);
  EXPECT_TRUE(hs.output().empty());

  // The server's side of the schedule, for its encrypted flight.
  TlsKeySchedule schedule(
      kSuite, crypto::x25519_shared(server.private_key.span(), *crypto::x25519_public_key(inputs.private_key))->span());
  // The transcript holds bare handshake messages, never record headers. It is hashed at three
  // points below, and each hash must cover exactly the messages up to that point, or the derived
  // secrets and the Finished value differ from the client's.
  base::Bytes transcript = client_hello;
  transcript.insert(transcript.end(), sh.begin(), sh.end());
  schedule.derive_handshake_secrets(crypto::digest(crypto::HashAlgorithm::Sha256, transcript));
  // One sealer serves both encrypted records. No sequence number is passed in, so the records have
  // to be sealed in the order in which the client opens them.
  auto sealer = traffic_protector(kSuite, schedule.server_handshake_secret());
  const base::Bytes ee = handshake_message(kHandshakeEncryptedExtensions, unhex("0000"));
  transcript.insert(transcript.end(), ee.begin(), ee.end());
  // The server's Finished value covers ClientHello through EncryptedExtensions. It cannot cover
  // itself, so it joins the transcript only later, before the application secrets are derived.
  const base::Bytes fin = handshake_message(
      kHandshakeFinished, schedule.finished_verify_data(schedule.server_handshake_secret(),
                                                        crypto::digest(crypto::HashAlgorithm::Sha256, transcript)));

  // EncryptedExtensions alone: still waiting. Then the Finished: the client
  // Finished must be written before anything else happens.
  base::Bytes ee_record;
  sealer->protect(ee, ContentType::Handshake, ee_record);
  step = hs.on_record(as_record(ee_record));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, Wait::Record);
  base::Bytes fin_record;
  sealer->protect(fin, ContentType::Handshake, fin_record);
  step = hs.on_record(as_record(fin_record));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, Wait::Flush);
  // The client's Finished is a four-byte header plus a 32-byte SHA-256 value, sent as a single
  // record. Its outer type is application data because TLS 1.3 hides the real handshake type
  // inside the encryption.
  EXPECT_EQ(hs.output().size(), RecordProtector::protected_size(4 + 32));
  EXPECT_EQ(hs.output()[0], static_cast<std::uint8_t>(ContentType::ApplicationData));

  step = hs.resume();
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, Wait::Done);
  EXPECT_EQ(hs.state(), State::Done);
  // Application secrets and the exporter depend on the transcript through the server's Finished,
  // without the client's own. Adding the client's message here would make the exported bytes
  // disagree.
  transcript.insert(transcript.end(), fin.begin(), fin.end());
  schedule.derive_application_secrets(crypto::digest(crypto::HashAlgorithm::Sha256, transcript));
  auto keys = hs.take_application_keys();
  ASSERT_TRUE(keys.exported);
  EXPECT_EQ(keys.exported->span().size(), 32u);
  // This value comes from the test's own schedule, built from the server's private key, so
  // equality shows that both ends reached the same secrets and not merely that the client agrees
  // with itself.
  const auto expected = schedule.export_keying_material("EXPORTER-test", "", 32);
  EXPECT_TRUE(std::equal(expected.span().begin(), expected.span().end(), keys.exported->span().begin()));
}

}  // namespace
}  // namespace vorn::cloak
