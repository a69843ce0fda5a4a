// RecordProtector: TLS 1.3 record protection for one direction under one
// traffic key (RFC 8446 section 5.2): nonce = IV xor sequence number, inner
// content type after the content, no padding on output. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "cloak/cipher_suite.hpp"
#include "cloak/tls_constants.hpp"
#include "crypto/aead.hpp"

namespace vorn::cloak {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxRecordContent = 16384;
// 2^14 + 256: the largest record body a peer may send.
inline constexpr std::size_t kMaxIncomingRecord = 16640;

struct OpenedRecord {
  // The last non-zero byte of the plaintext; 0 when the plaintext was all zeros.
  std::uint8_t inner_type = 0;
  std::size_t content_size = 0;
};

class RecordProtector {
 public:
  // nullopt when the key or IV has the wrong length for the suite.
  static std::optional<RecordProtector> create(CipherSuite suite, base::ByteSpan key, base::ByteSpan iv);

  RecordProtector(RecordProtector&&) noexcept = default;
  RecordProtector& operator=(RecordProtector&&) noexcept = default;
  ~RecordProtector();

  CipherSuite suite() const { return suite_; }
  std::uint64_t sequence() const { return seq_; }

  // Bytes on the wire of a record with `content_size` content bytes.
  static constexpr std::size_t protected_size(std::size_t content_size) {
    return kRecordHeaderSize + content_size + 1 + crypto::kAeadTagSize;
  }

  // Writes one protected record (header, ciphertext, tag) carrying the
  // concatenated parts (at most 16384 bytes) and `inner_type` to `out`,
  // which must hold protected_size(total content) bytes.
  bool protect_into(std::span<const base::ByteSpan> content, ContentType inner_type, std::uint8_t* out);
  // Same, appended to a vector.
  bool protect(std::span<const base::ByteSpan> content, ContentType inner_type, base::Bytes& out);
  bool protect(base::ByteSpan content, ContentType inner_type, base::Bytes& out) {
    return protect(std::span<const base::ByteSpan>(&content, 1), inner_type, out);
  }
  // Opens a record body in place: `body` (ciphertext and tag) is replaced by
  // the plaintext at its start. `header` is the 5-byte record header read.
  std::optional<OpenedRecord> open(base::ByteSpan header, std::span<std::uint8_t> body);

 private:
  RecordProtector(CipherSuite suite, crypto::AeadKey key, base::ByteSpan iv);
  std::array<std::uint8_t, crypto::kAeadNonceSize> next_nonce();

  CipherSuite suite_;
  crypto::AeadKey key_;
  std::array<std::uint8_t, kTrafficIvSize> iv_{};
  std::uint64_t seq_ = 0;
};

}  // namespace vorn::cloak
