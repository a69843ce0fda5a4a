// A hand-driven TLS 1.3 server for what OpenSSL's own server will not do:
// sign CertificateVerify with a key other than the certificate's, or leave
// it out. Standard mode only: TLS_AES_128_GCM_SHA256, X25519, no HelloRetryRequest.
// Runs on a blocking socket in the peer thread of a test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>

#include "base/bytes.hpp"
#include "cloak/record_protector.hpp"
#include "cloak/tls_constants.hpp"
#include "cloak/tls_key_schedule.hpp"
#include "crypto/digest.hpp"
#include "crypto/x25519.hpp"
#include "openssl_server.hpp"

namespace vorn::cloak::fixture {

// Plays the server side of one handshake, with the certificate chain and the CertificateVerify
// signer chosen separately by the test. serve_scripted_handshake reads the ClientHello, answers in
// a single write with a plaintext ServerHello and one encrypted record for the rest of its flight,
// then waits for the client's reply. Each message is added to the transcript before the next hash
// is taken, so signature and Finished cover what was really sent. The flight only borrows its
// identities and key, which must outlive the call.
struct ScriptedFlight {
  std::vector<const Identity*> chain;  // end-entity first
  EVP_PKEY* signer = nullptr;          // signs CertificateVerify (ecdsa_secp256r1_sha256)
  // When false, signer is not used, and Finished is computed over the shorter transcript. It stays
  // consistent, so the missing message is the only irregularity.
  bool send_certificate_verify = true;
};

namespace scripted {

// Hands back the header as well, because open() needs it as additional data.
inline bool read_record(asio::ip::tcp::socket& s, base::Bytes& header, base::Bytes& body) {
  std::error_code ec;
  header.assign(5, 0);
  asio::read(s, asio::buffer(header), ec);
  if (ec) return false;
  body.assign(static_cast<std::size_t>(header[3]) << 8 | header[4], 0);
  asio::read(s, asio::buffer(body), ec);
  return !ec;
}

// The client's session id and X25519 share, from its ClientHello message.
inline bool client_hello_fields(base::ByteSpan message, base::ByteSpan& session_id, base::ByteSpan& share) {
  base::ByteReader r(message);
  base::ByteReader sid, suites, compression, extensions;
  // Skips the 4-byte handshake header, the version and the random to reach the session id.
  if (!r.skip(4 + 2 + 32) || !r.get_u8_prefixed(sid) || !r.get_u16_prefixed(suites) ||
      !r.get_u8_prefixed(compression) || !r.get_u16_prefixed(extensions))
    return false;
  session_id = sid.rest();
  while (!extensions.empty()) {
    std::uint16_t type = 0, group = 0;
    base::ByteReader body, shares, key;
    if (!extensions.get_u16be(type) || !extensions.get_u16_prefixed(body)) return false;
    if (type != kExtKeyShare) continue;
    if (!body.get_u16_prefixed(shares) || !shares.get_u16be(group) || !shares.get_u16_prefixed(key)) return false;
    share = key.rest();
    // Only the first key share entry is considered, so a client that lists another group first is
    // turned down.
    return group == kGroupX25519 && share.size() == kX25519KeySize;
  }
  return false;
}

// Returns an empty result on failure. The first EVP_DigestSign call gives only an upper bound,
// since a DER-encoded ECDSA signature varies in length, so the buffer is cut to the real size
// after the second.
inline base::Bytes sign(EVP_PKEY* key, base::ByteSpan content) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  base::Bytes sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size()) == 1) sig.resize(len);
    else sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace scripted

// Serves one handshake; true when the client answered with a Finished that
// opens under the client handshake key (i.e. it accepted the server).
inline bool serve_scripted_handshake(asio::ip::tcp::socket& s, const ScriptedFlight& flight) {
  using crypto::HashAlgorithm;
  constexpr auto kHash = HashAlgorithm::Sha256;
  base::Bytes header, hello;
  base::ByteSpan session_id, client_share;
  if (!scripted::read_record(s, header, hello) || !scripted::client_hello_fields(hello, session_id, client_share))
    return false;
  // A copy, because the transcript grows and may reallocate, while session_id and client_share
  // still point into hello.
  base::Bytes transcript = hello;

  const auto ephemeral = crypto::generate_x25519();
  base::Bytes server_hello;
  {
    base::ByteWriter w(server_hello);
    w.put_u8(kHandshakeServerHello);
    // Reserves three length bytes, filled in by patch_length once the body is complete. The
    // extension block inside does the same with two.
    const std::size_t len = w.begin_length(3);
    w.put_u16be(kTlsVersion12);
    w.put_bytes(base::Bytes(32, 0x5a));
    w.put_u8(static_cast<std::uint8_t>(session_id.size()));
    w.put_bytes(session_id);
    w.put_u16be(static_cast<std::uint16_t>(CipherSuite::Aes128GcmSha256));
    w.put_u8(0);
    const std::size_t ext = w.begin_length(2);
    w.put_u16be(kExtSupportedVersions);
    w.put_u16be(2);
    w.put_u16be(kTlsVersion13);
    w.put_u16be(kExtKeyShare);
    w.put_u16be(2 + 2 + kX25519KeySize);
    w.put_u16be(kGroupX25519);
    w.put_u16be(kX25519KeySize);
    w.put_bytes(ephemeral.public_key);
    w.patch_length(ext, 2);
    w.patch_length(len, 3);
  }
  // The transcript takes the handshake message alone, without the record header written below.
  transcript.insert(transcript.end(), server_hello.begin(), server_hello.end());
  base::Bytes out;
  base::ByteWriter record(out);
  record.put_u8(static_cast<std::uint8_t>(ContentType::Handshake));
  record.put_u16be(kTlsVersion12);
  record.put_u16be(static_cast<std::uint16_t>(server_hello.size()));
  record.put_bytes(server_hello);

  auto shared = crypto::x25519_shared(ephemeral.private_key.span(), client_share);
  if (!shared) return false;
  TlsKeySchedule schedule(CipherSuite::Aes128GcmSha256, shared->span());
  // The handshake secrets depend on the hash through ServerHello, so this has to come after the
  // append above and before any later message.
  schedule.derive_handshake_secrets(crypto::digest(kHash, transcript));
  auto server_protector = traffic_protector(schedule.suite(), schedule.server_handshake_secret());
  auto client_protector = traffic_protector(schedule.suite(), schedule.client_handshake_secret());
  if (!server_protector || !client_protector) return false;

  base::Bytes flight_bytes;
  base::ByteWriter w(flight_bytes);
  // Appends everything in the flight from the given offset on, so it is called once per finished
  // message, after its lengths are patched.
  auto add_to_transcript = [&](std::size_t from) {
    transcript.insert(transcript.end(), flight_bytes.begin() + static_cast<long>(from), flight_bytes.end());
  };
  const std::uint8_t encrypted_extensions[] = {kHandshakeEncryptedExtensions, 0, 0, 2, 0, 0};
  w.put_bytes(encrypted_extensions);
  add_to_transcript(0);

  std::size_t at = flight_bytes.size();
  w.put_u8(kHandshakeCertificate);
  const std::size_t cert_len = w.begin_length(3);
  w.put_u8(0);  // empty request context
  // The list length nests inside the message length. Each entry is a 3-byte size, the DER
  // certificate and an empty 2-byte extension list.
  const std::size_t list_len = w.begin_length(3);
  for (const Identity* id : flight.chain) {
    w.put_u24be(static_cast<std::uint32_t>(id->der.size()));
    w.put_bytes(id->der);
    w.put_u16be(0);
  }
  w.patch_length(list_len, 3);
  w.patch_length(cert_len, 3);
  add_to_transcript(at);

  if (flight.send_certificate_verify) {
    static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    // RFC 8446 section 4.4.3: 64 spaces, the context string, a zero byte, the hash.
    const auto th = crypto::digest(kHash, transcript);
    // Filling with 0x20 supplies the 64 leading spaces. The total is 64 + 33 + 1 + 32 = 130 bytes,
    // with the zero at index 97 and the hash from 98 on.
    base::Bytes content(64 + kContext.size() + 1 + th.size(), 0x20);
    std::copy(kContext.begin(), kContext.end(), content.begin() + 64);
    content[64 + kContext.size()] = 0;
    std::copy(th.begin(), th.end(), content.end() - static_cast<long>(th.size()));
    const auto sig = scripted::sign(flight.signer, content);
    if (sig.empty()) return false;
    at = flight_bytes.size();
    w.put_u8(kHandshakeCertificateVerify);
    w.put_u24be(static_cast<std::uint32_t>(2 + 2 + sig.size()));
    w.put_u16be(kSchemeEcdsaSecp256r1Sha256);
    w.put_u16be(static_cast<std::uint16_t>(sig.size()));
    w.put_bytes(sig);
    add_to_transcript(at);
  }

  // Covers CertificateVerify when it was sent. This Finished is not added to the transcript, as no
  // later hash is taken here.
  const auto verify_data =
      schedule.finished_verify_data(schedule.server_handshake_secret(), crypto::digest(kHash, transcript));
  w.put_u8(kHandshakeFinished);
  w.put_u24be(static_cast<std::uint32_t>(verify_data.size()));
  w.put_bytes(verify_data);

  // The whole flight goes into one record after the ServerHello already in out, so the chain must
  // be small enough for the 16384-byte content limit.
  if (!server_protector->protect(flight_bytes, ContentType::Handshake, out)) return false;
  std::error_code ec;
  asio::write(s, asio::buffer(out), ec);
  if (ec) return false;

  // The client's answer: its Finished, or nothing when it gave up.
  base::Bytes body;
  if (!scripted::read_record(s, header, body) || header[0] != static_cast<std::uint8_t>(ContentType::ApplicationData))
    return false;
  auto opened = client_protector->open(header, body);
  // An encrypted alert also arrives as ApplicationData, so the inner type tells it from a
  // Finished, which is 4 + 32 = 36 bytes. body[0] is plaintext by now because open() worked in
  // place.
  return opened && opened->inner_type == static_cast<std::uint8_t>(ContentType::Handshake) &&
         opened->content_size == kHandshakeHeaderSize + 32 && body[0] == kHandshakeFinished;
}

}  // namespace vorn::cloak::fixture
