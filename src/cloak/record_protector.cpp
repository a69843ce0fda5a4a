/*
 * Seals and opens TLS 1.3 records with one AEAD key, drawing each nonce from a single running
 * sequence number. Both directions of work go through next_nonce, so records must be opened in the
 * order in which the peer sealed them, and one object serves either sending or receiving.
 */
#include "cloak/record_protector.hpp"

#include <cstring>
#include <limits>

#include "crypto/secret.hpp"

namespace vorn::cloak {

std::optional<RecordProtector> RecordProtector::create(CipherSuite suite, base::ByteSpan key, base::ByteSpan iv) {
  // The constructor copies a full iv_.size() bytes without looking at the length, so this check
  // has to come first.
  if (iv.size() != kTrafficIvSize) return std::nullopt;
  auto aead = crypto::AeadKey::create(aead_of(suite), key);
  if (!aead) return std::nullopt;
  return RecordProtector(suite, std::move(*aead), iv);
}

RecordProtector::RecordProtector(CipherSuite suite, crypto::AeadKey key, base::ByteSpan iv)
    : suite_(suite), key_(std::move(key)) {
  std::memcpy(iv_.data(), iv.data(), iv_.size());
}

RecordProtector::~RecordProtector() { crypto::wipe(iv_); }

std::array<std::uint8_t, crypto::kAeadNonceSize> RecordProtector::next_nonce() {
  std::array<std::uint8_t, crypto::kAeadNonceSize> nonce = iv_;
  // The counter is XORed big-endian into the last eight IV bytes: sequence 1 flips the low bit of
  // nonce[11], and sequence 256 that of nonce[10].
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
  ++seq_;
  return nonce;
}

bool RecordProtector::protect_into(std::span<const base::ByteSpan> content, ContentType inner_type, std::uint8_t* out) {
  std::size_t content_size = 0;
  for (auto p : content) content_size += p.size();
  // A wrapped sequence number would repeat a nonce: refuse instead.
  if (content_size > kMaxRecordContent || seq_ == std::numeric_limits<std::uint64_t>::max()) return false;
  // The length counts the type byte and the tag as well: 16384 content bytes give 16401, written
  // as 0x40 0x11.
  const std::size_t body = content_size + 1 + crypto::kAeadTagSize;
  out[0] = static_cast<std::uint8_t>(ContentType::ApplicationData);
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<std::uint8_t>(body >> 8);
  out[4] = static_cast<std::uint8_t>(body);

  const std::uint8_t type_byte = static_cast<std::uint8_t>(inner_type);
  // Content parts plus the type byte, sealed in one pass without copying.
  base::ByteSpan parts[8];
  std::size_t n = 0;
  for (auto p : content) {
    if (p.empty()) continue;
    // The last slot is kept for the type byte, so at most seven non-empty parts fit. Refusing
    // here, before next_nonce, spends no sequence number.
    if (n == std::size(parts) - 1) return false;
    parts[n++] = p;
  }
  parts[n++] = base::ByteSpan(&type_byte, 1);
  auto nonce = next_nonce();
  std::uint8_t* cipher = out + kRecordHeaderSize;
  return key_.seal(nonce, base::ByteSpan(out, kRecordHeaderSize), std::span<const base::ByteSpan>(parts, n), cipher,
                   std::span<std::uint8_t, crypto::kAeadTagSize>(cipher + content_size + 1, crypto::kAeadTagSize));
}

bool RecordProtector::protect(std::span<const base::ByteSpan> content, ContentType inner_type, base::Bytes& out) {
  std::size_t content_size = 0;
  for (auto p : content) content_size += p.size();
  if (content_size > kMaxRecordContent) return false;
  const std::size_t at = out.size();
  out.resize(at + protected_size(content_size));
  if (protect_into(content, inner_type, out.data() + at)) return true;
  // Drops the space added above, so a refused record leaves the earlier contents of out as they
  // were.
  out.resize(at);
  return false;
}

std::optional<OpenedRecord> RecordProtector::open(base::ByteSpan header, std::span<std::uint8_t> body) {
  if (header.size() != kRecordHeaderSize || body.size() < crypto::kAeadTagSize ||
      seq_ == std::numeric_limits<std::uint64_t>::max())
    return std::nullopt;
  const std::size_t plain = body.size() - crypto::kAeadTagSize;
  // The number is spent even if the tag does not match, so the same record cannot be tried again
  // on this object.
  auto nonce = next_nonce();
  if (!key_.open(nonce, header, base::ByteSpan(body.data(), plain),
                 std::span<const std::uint8_t, crypto::kAeadTagSize>(body.data() + plain, crypto::kAeadTagSize),
                 body.data()))
    return std::nullopt;
  OpenedRecord r;
  // Zero padding follows the type byte, so the scan runs backwards. For the plaintext 'h' 'i' 0x16
  // 0 0, i stops at 3, the type is 0x16 and the content size is 2.
  std::size_t i = plain;
  while (i > 0 && body[i - 1] == 0) --i;
  if (i == 0) return r;
  r.inner_type = body[i - 1];
  r.content_size = i - 1;
  return r;
}

}  // namespace vorn::cloak
