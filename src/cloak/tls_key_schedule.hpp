// TlsKeySchedule: the TLS 1.3 secrets chain of RFC 8446 section 7.1 without a
// PSK (early, handshake and master secrets, the four traffic secrets, the
// exporter master secret), Finished MACs, the exporter (section 7.5) and the
// traffic keys of section 7.3. Both roles use it; it holds no transcript and
// does no I/O. Every secret wipes itself when the schedule is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "cloak/cipher_suite.hpp"
#include "cloak/record_protector.hpp"
#include "crypto/digest.hpp"
#include "crypto/secret.hpp"

namespace vorn::cloak {

struct TrafficKeys {
  crypto::SecretBytes key;
  crypto::SecretBytes iv;
};

// The write key and IV of one traffic secret.
TrafficKeys traffic_keys(CipherSuite suite, const crypto::SecretBytes& secret);
// A record protector under those keys.
std::optional<RecordProtector> traffic_protector(CipherSuite suite, const crypto::SecretBytes& secret);

class TlsKeySchedule {
 public:
  // The early secret and, from the (EC)DHE shared secret, the handshake secret.
  TlsKeySchedule(CipherSuite suite, base::ByteSpan shared_secret);

  CipherSuite suite() const { return suite_; }
  crypto::HashAlgorithm hash() const { return hash_; }

  // The handshake traffic secrets, over the hash of ClientHello..ServerHello.
  void derive_handshake_secrets(base::ByteSpan hello_hash);
  // The master secret, then the application traffic secrets and the exporter
  // master secret, over the hash of ClientHello..server Finished.
  void derive_application_secrets(base::ByteSpan server_finished_hash);

  const crypto::SecretBytes& client_handshake_secret() const { return client_handshake_; }
  const crypto::SecretBytes& server_handshake_secret() const { return server_handshake_; }
  const crypto::SecretBytes& client_application_secret() const { return client_application_; }
  const crypto::SecretBytes& server_application_secret() const { return server_application_; }

  // Finished verify_data: HMAC over `transcript_hash` under the finished key
  // of the sender's handshake traffic secret (RFC 8446 section 4.4.4).
  base::Bytes finished_verify_data(const crypto::SecretBytes& handshake_secret, base::ByteSpan transcript_hash) const;
  // TLS-Exporter(label, context, length); needs the application secrets.
  crypto::SecretBytes export_keying_material(std::string_view label, std::string_view context,
                                             std::size_t length) const;

 private:
  CipherSuite suite_;
  crypto::HashAlgorithm hash_;
  base::Bytes empty_hash_;  // Hash(""), the context of every "derived" step
  crypto::SecretBytes handshake_secret_;
  crypto::SecretBytes client_handshake_;
  crypto::SecretBytes server_handshake_;
  crypto::SecretBytes client_application_;
  crypto::SecretBytes server_application_;
  crypto::SecretBytes exporter_master_;
};

}  // namespace vorn::cloak
