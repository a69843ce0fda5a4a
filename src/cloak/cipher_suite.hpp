// The three TLS 1.3 cipher suites the tunnel can negotiate, and what each
// one fixes: the AEAD, its key length and the hash of the key schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "crypto/aead.hpp"
#include "crypto/digest.hpp"

namespace vorn::cloak {

enum class CipherSuite : std::uint16_t {
  Aes128GcmSha256 = 0x1301,
  Aes256GcmSha384 = 0x1302,
  ChaCha20Poly1305Sha256 = 0x1303,
};

inline constexpr std::size_t kTrafficIvSize = 12;

constexpr std::optional<CipherSuite> cipher_suite_from_wire(std::uint16_t value) {
  if (value >= 0x1301 && value <= 0x1303) return static_cast<CipherSuite>(value);
  return std::nullopt;
}

constexpr crypto::AeadAlgorithm aead_of(CipherSuite s) {
  switch (s) {
    case CipherSuite::Aes128GcmSha256: return crypto::AeadAlgorithm::Aes128Gcm;
    case CipherSuite::Aes256GcmSha384: return crypto::AeadAlgorithm::Aes256Gcm;
    case CipherSuite::ChaCha20Poly1305Sha256: return crypto::AeadAlgorithm::ChaCha20Poly1305;
  }
  return crypto::AeadAlgorithm::Aes128Gcm;
}

constexpr crypto::HashAlgorithm hash_of(CipherSuite s) {
  return s == CipherSuite::Aes256GcmSha384 ? crypto::HashAlgorithm::Sha384 : crypto::HashAlgorithm::Sha256;
}

constexpr std::size_t key_size_of(CipherSuite s) { return crypto::aead_key_size(aead_of(s)); }

}  // namespace vorn::cloak
