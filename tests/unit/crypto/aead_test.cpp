// AEAD wrapper: a known answer, and for every algorithm the properties the
// record layer and native UDP rely on (round trip through a reused context,
// tamper and wrong-key rejection, in-place operation).
#include <gtest/gtest.h>

#include <array>

#include "crypto/aead.hpp"
#include "support/hex.hpp"

namespace vorn::crypto {
namespace {

using test::hex;
using test::unhex;

using Tag = std::array<std::uint8_t, kAeadTagSize>;

TEST(Aead, AesGcmKnownAnswer) {
  // GCM test case 2 of McGrew and Viega: zero key, zero nonce, 16 zero bytes.
  auto key = AeadKey::create(AeadAlgorithm::Aes128Gcm, base::Bytes(16, 0));
  ASSERT_TRUE(key);
  base::Bytes nonce(12, 0), plain(16, 0), out(16);
  Tag tag{};
  ASSERT_TRUE(key->seal(nonce, {}, plain, out.data(), tag));
  EXPECT_EQ(hex(out), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(hex(tag), "ab6e47d42cec13bdf53a67b21257bddf");
}

TEST(Aead, ChaCha20Poly1305KnownAnswer) {
  // RFC 8439 section 2.8.2.
  auto key = AeadKey::create(AeadAlgorithm::ChaCha20Poly1305,
                             unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  ASSERT_TRUE(key);
  std::string_view msg =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  base::Bytes plain(msg.begin(), msg.end()), out(plain.size());
  Tag tag{};
  ASSERT_TRUE(key->seal(unhex("070000004041424344454647"), unhex("50515253c0c1c2c3c4c5c6c7"), plain, out.data(), tag));
  EXPECT_EQ(hex(base::ByteSpan(out).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
}

class AeadEach : public ::testing::TestWithParam<AeadAlgorithm> {};

TEST_P(AeadEach, RoundTripsThroughReusedContexts) {
  const auto alg = GetParam();
  auto sealer = AeadKey::create(alg, base::Bytes(aead_key_size(alg), 0x42));
  auto opener = AeadKey::create(alg, base::Bytes(aead_key_size(alg), 0x42));
  ASSERT_TRUE(sealer && opener);
  base::Bytes aad = {1, 2, 3, 4, 5};
  // Several sizes in a row through the same contexts: state must not leak
  // from one call into the next.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1200u, 16385u}) {
    base::Bytes nonce(12, static_cast<std::uint8_t>(size));
    base::Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    base::Bytes buf = plain;
    Tag tag{};
    ASSERT_TRUE(sealer->seal(nonce, aad, buf, buf.data(), tag));  // in place
    if (size > 0) {
      EXPECT_NE(buf, plain);
    }
    ASSERT_TRUE(opener->open(nonce, aad, buf, tag, buf.data()));
    EXPECT_EQ(buf, plain) << size;
  }
}

TEST_P(AeadEach, RejectsTamperingAndWrongKey) {
  const auto alg = GetParam();
  auto key = AeadKey::create(alg, base::Bytes(aead_key_size(alg), 1));
  auto other = AeadKey::create(alg, base::Bytes(aead_key_size(alg), 2));
  ASSERT_TRUE(key && other);
  base::Bytes nonce(12, 9), aad = {7}, plain(64, 0x55), sealed(64);
  Tag tag{};
  ASSERT_TRUE(key->seal(nonce, aad, plain, sealed.data(), tag));
  base::Bytes out(64);
  auto opens = [&](base::ByteSpan n, base::ByteSpan a, base::ByteSpan c, const Tag& t, AeadKey& k) {
    return k.open(n, a, c, t, out.data());
  };
  EXPECT_TRUE(opens(nonce, aad, sealed, tag, *key));
  EXPECT_FALSE(opens(nonce, aad, sealed, tag, *other));
  auto bad_c = sealed;
  bad_c[10] ^= 0x01;
  EXPECT_FALSE(opens(nonce, aad, bad_c, tag, *key));
  auto bad_t = tag;
  bad_t[15] ^= 0x80;
  EXPECT_FALSE(opens(nonce, aad, sealed, bad_t, *key));
  auto bad_n = nonce;
  bad_n[0] ^= 1;
  EXPECT_FALSE(opens(bad_n, aad, sealed, tag, *key));
  EXPECT_FALSE(opens(nonce, {}, sealed, tag, *key));
  // A failed open leaves no plaintext behind.
  EXPECT_EQ(out, base::Bytes(64, 0));
  // The context still works after failures.
  EXPECT_TRUE(opens(nonce, aad, sealed, tag, *key));
  EXPECT_EQ(out, plain);
}

INSTANTIATE_TEST_SUITE_P(All, AeadEach,
                         ::testing::Values(AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm,
                                           AeadAlgorithm::ChaCha20Poly1305));

TEST(Aead, RefusesKeysOfTheWrongLength) {
  EXPECT_FALSE(AeadKey::create(AeadAlgorithm::Aes128Gcm, base::Bytes(32, 0)));
  EXPECT_FALSE(AeadKey::create(AeadAlgorithm::Aes256Gcm, base::Bytes(16, 0)));
  EXPECT_FALSE(AeadKey::create(AeadAlgorithm::ChaCha20Poly1305, base::Bytes(31, 0)));
}

}  // namespace
}  // namespace vorn::crypto
