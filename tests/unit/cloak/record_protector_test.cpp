// Record protection per suite: nonce from IV and sequence number, header as
// additional data, inner content type, padding removal, and rejection of
// records that were altered or replayed out of order.
#include <gtest/gtest.h>

#include "cloak/record_protector.hpp"
#include "crypto/aead.hpp"
#include "support/hex.hpp"

namespace vorn::cloak {
namespace {

using test::unhex;

// Runs the same checks for each cipher suite with a fixed key and IV. Every protector from make()
// starts at sequence 0 with identical keys, so one can write and another read, provided that both
// handle records in the same order. Some tests go around RecordProtector and use the AEAD
// directly, to pin the nonce and record layout independently or to build records that protect()
// does not produce. Since open() decrypts in place, the tests read plaintext from the record
// buffer itself.
class ProtectorEach : public ::testing::TestWithParam<CipherSuite> {
 protected:
  base::Bytes key() const { return base::Bytes(key_size_of(GetParam()), 0x11); }
  base::Bytes iv() const { return unhex("000102030405060708090a0b"); }
  RecordProtector make() const { return *RecordProtector::create(GetParam(), key(), iv()); }
};

TEST_P(ProtectorEach, RoundTripWithConsecutiveSequenceNumbers) {
  auto writer = make();
  auto reader = make();
  base::Bytes wire;
  base::Bytes a(16384, 0xaa), b = {1};
  ASSERT_TRUE(writer.protect(a, ContentType::ApplicationData, wire));
  ASSERT_TRUE(writer.protect(b, ContentType::Handshake, wire));
  EXPECT_EQ(writer.sequence(), 2u);
  // Each record costs 5 bytes of header plus 17 for the inner type byte and the 16-byte tag. Both
  // land in one buffer because protect() appends to its output.
  ASSERT_EQ(wire.size(), 5 + 16384 + 17 + 5 + 1 + 17);
  // The outer type is 23 whatever the content, and 0x4011 is 16401, or 16384 + 17.
  EXPECT_EQ(test::hex(base::ByteSpan(wire).first(5)), "1703034011");

  std::span<std::uint8_t> first(wire.data() + 5, 16384 + 17);
  auto r1 = reader.open(base::ByteSpan(wire.data(), 5), first);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->inner_type, 23);
  EXPECT_EQ(base::Bytes(first.begin(), first.begin() + r1->content_size), a);
  std::uint8_t* h2 = wire.data() + 5 + 16384 + 17;
  auto r2 = reader.open(base::ByteSpan(h2, 5), std::span<std::uint8_t>(h2 + 5, 18));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->inner_type, 22);
  EXPECT_EQ(r2->content_size, 1u);
  EXPECT_EQ(h2[5], 1);
}

TEST_P(ProtectorEach, NonceIsIvXorSequence) {
  // Record 1 must be sealed with IV xor 1 in its last byte, nothing else.
  auto writer = make();
  base::Bytes wire, content = {'x'};
  ASSERT_TRUE(writer.protect(content, ContentType::ApplicationData, wire));
  // Drops the record sealed with sequence 0, so that the next one is number 1.
  wire.clear();
  ASSERT_TRUE(writer.protect(content, ContentType::ApplicationData, wire));
  auto aead = crypto::AeadKey::create(aead_of(GetParam()), key());
  auto nonce = iv();
  // The sequence number is aligned to the right end of the IV, so for record 1 only the last byte
  // changes, from 0x0b to 0x0a.
  nonce[11] ^= 1;
  base::Bytes plain(2);
  EXPECT_TRUE(aead->open(nonce, base::ByteSpan(wire).first(5), base::ByteSpan(wire.data() + 5, 2),
                         std::span<const std::uint8_t, 16>(wire.data() + 7, 16), plain.data()));
  EXPECT_EQ(plain, (base::Bytes{'x', 23}));
}

TEST_P(ProtectorEach, RejectsAlterationAndReordering) {
  auto writer = make();
  base::Bytes r0, r1, content(100, 3);
  ASSERT_TRUE(writer.protect(content, ContentType::ApplicationData, r0));
  ASSERT_TRUE(writer.protect(content, ContentType::ApplicationData, r1));
  auto body = [](base::Bytes& rec) { return std::span<std::uint8_t>(rec.data() + 5, rec.size() - 5); };
  {
    auto reader = make();
    auto copy = r1;  // out of order: record 1 opened with sequence 0
    EXPECT_FALSE(reader.open(base::ByteSpan(copy).first(5), body(copy)));
  }
  // The positions cover the outer type, both length bytes, the first and a middle ciphertext byte,
  // and the last tag byte, index 121. A fresh reader each time keeps the sequence right, so only
  // the flipped bit can cause the refusal.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{60}, r0.size() - 1}) {
    auto reader = make();
    auto copy = r0;
    copy[at] ^= 0x01;
    EXPECT_FALSE(reader.open(base::ByteSpan(copy).first(5), body(copy))) << at;
  }
  auto reader = make();
  // 15 bytes cannot even hold the 16-byte tag.
  EXPECT_FALSE(reader.open(base::ByteSpan(r0).first(5), std::span<std::uint8_t>(r0.data() + 5, 15)));
}

TEST_P(ProtectorEach, PaddingAndEmptyPlaintext) {
  // A peer may pad: the type is the last non-zero byte. All zeros has none.
  auto aead = crypto::AeadKey::create(aead_of(GetParam()), key());
  auto reader = make();
  for (base::Bytes inner : {base::Bytes{'o', 'k', 23, 0, 0, 0}, base::Bytes(8, 0)}) {
    base::Bytes rec(5 + inner.size() + 16);
    rec[0] = 23;
    rec[1] = rec[2] = 3;
    rec[4] = static_cast<std::uint8_t>(inner.size() + 16);
    auto nonce = iv();
    // One reader serves both passes, so its sequence is 0 for the first record and 1 for the
    // second, and the nonce has to follow it.
    nonce[11] ^= static_cast<std::uint8_t>(reader.sequence());
    ASSERT_TRUE(aead->seal(nonce, base::ByteSpan(rec).first(5), inner, rec.data() + 5,
                           std::span<std::uint8_t, 16>(rec.data() + 5 + inner.size(), 16)));
    auto r = reader.open(base::ByteSpan(rec).first(5), std::span<std::uint8_t>(rec.data() + 5, rec.size() - 5));
    ASSERT_TRUE(r);
    if (inner[0] == 'o') {
      EXPECT_EQ(r->inner_type, 23);
      EXPECT_EQ(r->content_size, 2u);
    } else {
      // The record is authentic, so open() succeeds and reports type 0. Callers have to check the
      // type themselves.
      EXPECT_EQ(r->inner_type, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, ProtectorEach,
                         ::testing::Values(CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384,
                                           CipherSuite::ChaCha20Poly1305Sha256));

TEST(RecordProtector, RefusesOversizeContentAndBadKeys) {
  auto p = RecordProtector::create(CipherSuite::Aes128GcmSha256, base::Bytes(16, 0), base::Bytes(12, 0));
  ASSERT_TRUE(p);
  base::Bytes out;
  EXPECT_FALSE(p->protect(base::Bytes(16385, 0), ContentType::ApplicationData, out));
  // A refused record uses up no sequence number.
  EXPECT_EQ(p->sequence(), 0u);
  // AES-128 needs a 16-byte key, and the next line fails on an 8-byte IV where 12 are needed.
  EXPECT_FALSE(RecordProtector::create(CipherSuite::Aes128GcmSha256, base::Bytes(32, 0), base::Bytes(12, 0)));
  EXPECT_FALSE(RecordProtector::create(CipherSuite::Aes256GcmSha384, base::Bytes(32, 0), base::Bytes(8, 0)));
  EXPECT_EQ(cipher_suite_from_wire(0x1303), CipherSuite::ChaCha20Poly1305Sha256);
  EXPECT_FALSE(cipher_suite_from_wire(0xc02f));
}

}  // namespace
}  // namespace vorn::cloak
