/*
 * Derives the TLS 1.3 secrets in stages, each feeding the next. The constructor goes as far as the
 * handshake secret, derive_handshake_secrets splits that by direction, and
 * derive_application_secrets carries it on to the application and exporter secrets. The exporter
 * reads what that last stage stored, so it must be called afterwards. The free functions turn a
 * single traffic secret into a key and IV, then into a record protector.
 */
#include "cloak/tls_key_schedule.hpp"

#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"

namespace vorn::cloak {
namespace {

base::ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

TrafficKeys traffic_keys(CipherSuite suite, const crypto::SecretBytes& secret) {
  const auto h = hash_of(suite);
  return {crypto::hkdf_expand_label(h, secret.span(), "key", {}, key_size_of(suite)),
          crypto::hkdf_expand_label(h, secret.span(), "iv", {}, kTrafficIvSize)};
}

std::optional<RecordProtector> traffic_protector(CipherSuite suite, const crypto::SecretBytes& secret) {
  const auto keys = traffic_keys(suite, secret);
  return RecordProtector::create(suite, keys.key.span(), keys.iv.span());
}

// Members are initialised in declaration order, so hash_ must stay declared ahead of empty_hash_,
// which is computed with it.
TlsKeySchedule::TlsKeySchedule(CipherSuite suite, base::ByteSpan shared_secret)
    : suite_(suite), hash_(hash_of(suite)), empty_hash_(crypto::digest(hash_, base::ByteSpan{})) {
  // Without a PSK both the salt and the key of the early secret are zeros.
  const base::Bytes zeros(crypto::hash_size(hash_), 0);
  const auto early = crypto::hkdf_extract(hash_, zeros, zeros);
  const auto derived = crypto::derive_secret(hash_, early.span(), "derived", empty_hash_);
  handshake_secret_ = crypto::hkdf_extract(hash_, derived.span(), shared_secret);
}

// Both directions take the same hello hash; only the label keeps their secrets apart.
void TlsKeySchedule::derive_handshake_secrets(base::ByteSpan hello_hash) {
  client_handshake_ = crypto::derive_secret(hash_, handshake_secret_.span(), "c hs traffic", hello_hash);
  server_handshake_ = crypto::derive_secret(hash_, handshake_secret_.span(), "s hs traffic", hello_hash);
}

void TlsKeySchedule::derive_application_secrets(base::ByteSpan server_finished_hash) {
  const base::Bytes zeros(crypto::hash_size(hash_), 0);
  // Starts again from handshake_secret_, the one chain value the constructor keeps. The zeros
  // stand where a further input secret would go, and the master secret itself is not stored.
  const auto derived = crypto::derive_secret(hash_, handshake_secret_.span(), "derived", empty_hash_);
  const auto master = crypto::hkdf_extract(hash_, derived.span(), zeros);
  client_application_ = crypto::derive_secret(hash_, master.span(), "c ap traffic", server_finished_hash);
  server_application_ = crypto::derive_secret(hash_, master.span(), "s ap traffic", server_finished_hash);
  exporter_master_ = crypto::derive_secret(hash_, master.span(), "exp master", server_finished_hash);
}

base::Bytes TlsKeySchedule::finished_verify_data(const crypto::SecretBytes& handshake_secret,
                                                 base::ByteSpan transcript_hash) const {
  const auto key = crypto::hkdf_expand_label(hash_, handshake_secret.span(), "finished", {}, crypto::hash_size(hash_));
  return crypto::hmac(hash_, key.span(), transcript_hash);
}

crypto::SecretBytes TlsKeySchedule::export_keying_material(std::string_view label, std::string_view context,
                                                           std::size_t length) const {
  // The label is bound first, over the empty hash; the context enters only as a hash in the second
  // step. The length is part of the expansion label, so asking for 16 bytes does not give the
  // first half of a 32-byte export.
  const auto secret = crypto::derive_secret(hash_, exporter_master_.span(), label, empty_hash_);
  return crypto::hkdf_expand_label(hash_, secret.span(), "exporter", crypto::digest(hash_, text_bytes(context)),
                                   length);
}

}  // namespace vorn::cloak
