// SHA-256 and SHA-384: one-shot digests and an incremental hasher whose
// running value can be read without ending it (a handshake transcript).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"

namespace vorn::crypto {

enum class HashAlgorithm : std::uint8_t { Sha256, Sha384 };

inline constexpr std::size_t kMaxHashSize = 48;

constexpr std::size_t hash_size(HashAlgorithm alg) { return alg == HashAlgorithm::Sha256 ? 32 : 48; }

std::array<std::uint8_t, 32> sha256(base::ByteSpan data);
// Digest of the concatenation of the parts.
base::Bytes digest(HashAlgorithm alg, std::span<const base::ByteSpan> parts);
inline base::Bytes digest(HashAlgorithm alg, base::ByteSpan data) {
  return digest(alg, std::span<const base::ByteSpan>(&data, 1));
}

class Hasher {
 public:
  explicit Hasher(HashAlgorithm alg);
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher&) = delete;
  Hasher(Hasher&&) noexcept = default;
  Hasher& operator=(Hasher&&) noexcept = default;
  ~Hasher();

  HashAlgorithm algorithm() const { return alg_; }
  void update(base::ByteSpan data);
  // The digest of everything so far; the hasher keeps accepting updates.
  base::Bytes current() const;

 private:
  struct CtxFree {
    void operator()(void* p) const;
  };
  HashAlgorithm alg_;
  std::unique_ptr<void, CtxFree> ctx_;
};

}  // namespace vorn::crypto
