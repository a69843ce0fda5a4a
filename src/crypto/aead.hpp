// AeadKey: one AEAD key (AES-128-GCM, AES-256-GCM or ChaCha20-Poly1305) with
// its cipher contexts prepared once, so each seal or open is a single pass
// with no allocation. Not safe for concurrent use: one owner, or a pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace vorn::crypto {

enum class AeadAlgorithm : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

constexpr std::size_t aead_key_size(AeadAlgorithm alg) { return alg == AeadAlgorithm::Aes128Gcm ? 16 : 32; }

class AeadKey {
 public:
  // nullopt when the key has the wrong length for the algorithm.
  static std::optional<AeadKey> create(AeadAlgorithm alg, base::ByteSpan key);

  AeadKey(AeadKey&&) noexcept;
  AeadKey& operator=(AeadKey&&) noexcept;
  ~AeadKey();

  AeadAlgorithm algorithm() const { return alg_; }

  // Encrypts the concatenation of `parts` into `out` (which may be the
  // plaintext's own memory when there is one part) and writes the tag.
  // `out` must hold the total plaintext length.
  bool seal(base::ByteSpan nonce, base::ByteSpan aad, std::span<const base::ByteSpan> parts, std::uint8_t* out,
            std::span<std::uint8_t, kAeadTagSize> tag);
  bool seal(base::ByteSpan nonce, base::ByteSpan aad, base::ByteSpan plaintext, std::uint8_t* out,
            std::span<std::uint8_t, kAeadTagSize> tag) {
    return seal(nonce, aad, std::span<const base::ByteSpan>(&plaintext, 1), out, tag);
  }
  // Decrypts `ciphertext` into `out` (same length, may alias) and checks the
  // tag; on false the contents of `out` are wiped and must not be used.
  bool open(base::ByteSpan nonce, base::ByteSpan aad, base::ByteSpan ciphertext,
            std::span<const std::uint8_t, kAeadTagSize> tag, std::uint8_t* out);

 private:
  struct CtxFree {
    void operator()(void* p) const;
  };
  AeadKey(AeadAlgorithm alg, void* enc, void* dec);

  AeadAlgorithm alg_;
  std::unique_ptr<void, CtxFree> enc_;
  std::unique_ptr<void, CtxFree> dec_;
};

}  // namespace vorn::crypto
