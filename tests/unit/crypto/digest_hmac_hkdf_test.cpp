// Known answers for the hash, MAC and key-derivation wrappers, including the
// TLS 1.3 key schedule steps of RFC 8448's simple 1-RTT trace.
#include <gtest/gtest.h>

#include "crypto/digest.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "support/hex.hpp"

namespace vorn::crypto {
namespace {

using test::hex;
using test::unhex;

// Views the string's bytes without copying them, so the string must outlive the span. The literals
// used below last for the whole program.
base::ByteSpan text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Digest, KnownAnswersAndRunningValue) {
  EXPECT_EQ(hex(sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(digest(HashAlgorithm::Sha384, text("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // Reading the running value must not end or disturb the hash.
  Hasher h(HashAlgorithm::Sha256);
  // Feeding "a" and then "bc" must give the same digest as "abc" in one call, even though the
  // value is read in between.
  h.update(text("a"));
  EXPECT_EQ(h.current(), digest(HashAlgorithm::Sha256, text("a")));
  h.update(text("bc"));
  EXPECT_EQ(hex(h.current()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hmac, Rfc4231Case2) {
  auto data = text("what do ya want for nothing?");
  EXPECT_EQ(hex(hmac(HashAlgorithm::Sha256, text("Jefe"), data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac(HashAlgorithm::Sha384, text("Jefe"), data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  // An empty key is valid input, not a failure.
  EXPECT_EQ(hmac(HashAlgorithm::Sha256, {}, data).size(), 32u);
}

// The 42 output bytes need two SHA-256 blocks, 32 bytes from the first and 10 from the second, so
// the chaining between blocks is covered as well as the cut at the end. The one-call hkdf must
// agree with extract followed by expand.
TEST(Hkdf, Rfc5869Case1) {
  auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdf_extract(HashAlgorithm::Sha256, salt, ikm);
  EXPECT_EQ(hex(prk.span()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const char* okm = "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  EXPECT_EQ(hex(hkdf_expand(HashAlgorithm::Sha256, prk.span(), info, 42).span()), okm);
  EXPECT_EQ(hex(hkdf(HashAlgorithm::Sha256, salt, ikm, info, 42).span()), okm);
  // HKDF can give at most 255 blocks, here 8160 bytes. One byte more yields an empty result, so a
  // caller has to check for that before using the key.
  EXPECT_TRUE(hkdf_expand(HashAlgorithm::Sha256, prk.span(), info, 255 * 32 + 1).empty());
}

// RFC 8448 section 3: the server's handshake keys from the shared secret.
TEST(HkdfExpandLabel, Rfc8448HandshakeSchedule) {
  const auto alg = HashAlgorithm::Sha256;
  base::Bytes zeros(32, 0);
  // With no pre-shared key, TLS 1.3 uses a hash-length run of zeros as the input, and here as the
  // salt too.
  auto early = hkdf_extract(alg, zeros, zeros);
  EXPECT_EQ(hex(early.span()), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  // The label is passed without the "tls13 " prefix that the standard puts in front. The published
  // values come out, so the function adds it.
  auto derived = derive_secret(alg, early.span(), "derived", digest(alg, base::ByteSpan{}));
  EXPECT_EQ(hex(derived.span()), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  auto shared = unhex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  // The order matters: the derived value is the salt and the shared secret is the input key
  // material.
  auto hs = hkdf_extract(alg, derived.span(), shared);
  EXPECT_EQ(hex(hs.span()), "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
  // derive_secret takes the finished transcript hash, not the handshake messages, just as the step
  // above passed the digest of empty input.
  auto transcript = unhex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
  auto shts = derive_secret(alg, hs.span(), "s hs traffic", transcript);
  EXPECT_EQ(hex(shts.span()), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  // Key and IV come from the same traffic secret with an empty context; the label and length tell
  // them apart, 16 bytes for the key and 12 for the IV.
  EXPECT_EQ(hex(hkdf_expand_label(alg, shts.span(), "key", {}, 16).span()), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(hex(hkdf_expand_label(alg, shts.span(), "iv", {}, 12).span()), "5d313eb2671276ee13000b30");
}

}  // namespace
}  // namespace vorn::crypto
