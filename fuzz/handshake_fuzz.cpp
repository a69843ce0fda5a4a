// libFuzzer target: the client handshake against whatever a server sends.
// The handshake inputs are fixed, so the harness knows the ClientHello and
// can answer with a fixed ServerHello (suite picked by the first byte) and
// derive the server handshake key. The rest of the input is a list of
// chunks (a kind byte, a 2-byte length, the bytes): raw wire bytes, or a
// record sealed here under the server handshake key with a chosen inner
// type, so the encrypted handshake messages (Certificate parsing, chain and
// CertificateVerify checks when the second byte asks for verification) are
// reached. The records are handed to the handshake machine as the socket
// driver would hand them, with no socket. No input may crash the client.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cloak/client_hello.hpp"
#include "cloak/record_protector.hpp"
#include "cloak/tls_constants.hpp"
#include "cloak/tls_key_schedule.hpp"
#include "cloak/tls_client_handshake.hpp"
#include "crypto/digest.hpp"
#include "crypto/x25519.hpp"

using namespace vorn;

namespace {

constexpr std::size_t kMaxWire = 150000;
constexpr std::string_view kServerName = "localhost";

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

// A self-signed certificate for the server name: the trust anchor when the
// input asks for verification, so chain checks get past the anchor lookup.
base::Bytes anchor_der() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  base::Bytes der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

struct Fixed {
  cloak::HandshakeInputs inputs;
  crypto::X25519KeyPair server;
  base::Bytes client_hello;
  base::Bytes anchor;
  Fixed() {
    inputs.random = filled(0x01);
    inputs.session_id = filled(0x02);
    inputs.private_key = filled(0x03);
    inputs.retry_private_key = filled(0x04);
    std::copy_n(filled(0x05).begin(), 32, server.private_key.data());
    auto pub = crypto::x25519_public_key(server.private_key.span());
    auto client_pub = crypto::x25519_public_key(inputs.private_key);
    if (!pub || !client_pub) std::abort();
    server.public_key = *pub;
    cloak::ClientHelloParams p;
    p.random = inputs.random;
    p.session_id = inputs.session_id;
    p.x25519_public = *client_pub;
    p.server_name = kServerName;
    client_hello = cloak::build_client_hello(p);
    anchor = anchor_der();
  }
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

base::Bytes server_hello(cloak::CipherSuite suite) {
  const auto& f = fixed();
  base::Bytes msg;
  base::ByteWriter w(msg);
  w.put_u8(cloak::kHandshakeServerHello);
  const auto len = w.begin_length(3);
  w.put_u16be(cloak::kTlsVersion12);
  w.put_bytes(filled(0x06));
  w.put_u8(32);
  w.put_bytes(f.inputs.session_id);
  w.put_u16be(static_cast<std::uint16_t>(suite));
  w.put_u8(0);
  const auto ext = w.begin_length(2);
  w.put_u16be(cloak::kExtSupportedVersions);
  w.put_u16be(2);
  w.put_u16be(cloak::kTlsVersion13);
  w.put_u16be(cloak::kExtKeyShare);
  w.put_u16be(2 + 2 + cloak::kX25519KeySize);
  w.put_u16be(cloak::kGroupX25519);
  w.put_u16be(cloak::kX25519KeySize);
  w.put_bytes(f.server.public_key);
  w.patch_length(ext, 2);
  w.patch_length(len, 3);
  return msg;
}

// The server handshake traffic protector for this ServerHello.
std::optional<cloak::RecordProtector> server_protector(cloak::CipherSuite suite, const base::Bytes& sh) {
  const auto& f = fixed();
  auto shared =
      crypto::x25519_shared(f.server.private_key.span(), crypto::x25519_public_key(f.inputs.private_key).value());
  if (!shared) std::abort();
  cloak::TlsKeySchedule schedule(suite, shared->span());
  const base::ByteSpan parts[] = {f.client_hello, sh};
  schedule.derive_handshake_secrets(crypto::digest(schedule.hash(), parts));
  return cloak::traffic_protector(suite, schedule.server_handshake_secret());
}

// Splits `wire` into records as the socket driver's reader does (dropping
// ChangeCipherSpec, stopping at an oversized or truncated record, where the
// reader fails) and runs the handshake on them until it ends.
void run_handshake(cloak::TlsClientHandshake& handshake, base::Bytes& wire) {
  auto step = handshake.start();
  std::size_t at = 0;
  while (step && *step != cloak::TlsClientHandshake::Wait::Done) {
    handshake.output().clear();
    if (*step == cloak::TlsClientHandshake::Wait::Flush) {
      step = handshake.resume();
      continue;
    }
    cloak::TlsRecord record;
    do {
      if (wire.size() - at < cloak::kRecordHeaderSize) return;
      const std::size_t length = static_cast<std::size_t>(wire[at + 3]) << 8 | wire[at + 4];
      if (length > cloak::kMaxIncomingRecord || wire.size() - at - cloak::kRecordHeaderSize < length) return;
      record.type = wire[at];
      record.header = base::ByteSpan(wire.data() + at, cloak::kRecordHeaderSize);
      record.body = std::span<std::uint8_t>(wire.data() + at + cloak::kRecordHeaderSize, length);
      at += cloak::kRecordHeaderSize + length;
    } while (record.type == static_cast<std::uint8_t>(cloak::ContentType::ChangeCipherSpec));
    step = handshake.on_record(record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const cloak::CipherSuite suites[] = {cloak::CipherSuite::Aes128GcmSha256, cloak::CipherSuite::Aes256GcmSha384,
                                       cloak::CipherSuite::ChaCha20Poly1305Sha256};
  const auto suite = suites[data[0] % 3];
  const bool verify = data[1] & 1;

  const base::Bytes sh = server_hello(suite);
  base::Bytes wire;
  base::ByteWriter record(wire);
  record.put_u8(static_cast<std::uint8_t>(cloak::ContentType::Handshake));
  record.put_u16be(cloak::kTlsVersion12);
  record.put_u16be(static_cast<std::uint16_t>(sh.size()));
  record.put_bytes(sh);
  auto sealer = server_protector(suite, sh);
  base::ByteReader r(base::ByteSpan(data + 2, size - 2));
  while (!r.empty() && wire.size() < kMaxWire) {
    std::uint8_t kind = 0;
    std::uint16_t len = 0;
    base::ByteSpan bytes;
    if (!r.get_u8(kind) || !r.get_u16be(len)) break;
    if (!r.get_bytes(len, bytes)) {
      bytes = r.rest();
      r.skip(bytes.size());
    }
    if ((kind & 1) && bytes.size() <= cloak::kMaxRecordContent)
      sealer->protect(bytes, static_cast<cloak::ContentType>(kind >> 1), wire);
    else if (!(kind & 1)) wire.insert(wire.end(), bytes.begin(), bytes.end());
  }
  if (wire.size() > kMaxWire) wire.resize(kMaxWire);

  cloak::VeilTlsConfig config;
  config.server_name = std::string(kServerName);
  config.verify = verify;
  if (verify) config.trusted_certificate = fixed().anchor;
  config.fixed_inputs = fixed().inputs;
  cloak::TlsClientHandshake handshake(std::move(config));
  run_handshake(handshake, wire);
  return 0;
}
