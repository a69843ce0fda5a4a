// X25519 against RFC 7748 section 6.1, and the UUID text form.
#include <gtest/gtest.h>

#include "crypto/constant_time.hpp"
#include "crypto/uuid.hpp"
#include "crypto/x25519.hpp"
#include "support/hex.hpp"

namespace vorn::crypto {
namespace {

using test::hex;
using test::unhex;

// Derives public keys from two fixed private keys, compares them and the shared secret with known
// hex values, then repeats the agreement with freshly generated pairs and with unusable peer keys.
// A table of texts then goes through the UUID parser. Results may be empty or hold an error, so
// success is asserted before a value is read.
TEST(X25519, Rfc7748KeyAgreement) {
  auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key(alice);
  auto bob_pub = x25519_public_key(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto s1 = x25519_shared(alice, *bob_pub);
  auto s2 = x25519_shared(bob, *alice_pub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(hex(s1->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // s1 already matched the known secret, so equality here ties the other side's result to it too.
  EXPECT_TRUE(equal_constant_time(s1->span(), s2->span()));
}

TEST(X25519, GeneratedPairsAgreeAndLowOrderPeersFail) {
  auto a = generate_x25519();
  auto b = generate_x25519();
  EXPECT_NE(a.public_key, b.public_key);
  auto s1 = x25519_shared(a.private_key.span(), b.public_key);
  auto s2 = x25519_shared(b.private_key.span(), a.public_key);
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(equal_constant_time(s1->span(), s2->span()));
  EXPECT_FALSE(x25519_shared(a.private_key.span(), base::Bytes(32, 0)));
  // A peer key of 31 bytes, one short of what X25519 takes, must give no secret.
  EXPECT_FALSE(x25519_shared(a.private_key.span(), base::Bytes(31, 9)));
}

TEST(Uuid, TextForms) {
  const char* bytes = "0123456789abcdeffedcba9876543210";
  // Hyphens are dropped wherever they stand and letter case is ignored, but exactly 32 hex digits
  // must remain, so 31 or 33 digits, a 'g', a space or braces fail.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0123456789abcdeffedcba9876543210", true},     {"0123456789ABCDEFfedcba9876543210", true},
      {"01234567-89ab-cdef-fedc-ba9876543210", true}, {"-0123--4567-89abcdeffedcba98765432-10-", true},
      {"0123456789abcdeffedcba987654321", false},     {"0123456789abcdeffedcba98765432100", false},
      {"0123456789abcdeffedcba987654321g", false},    {"0123456789abcdef fedcba9876543210", false},
      {"{0123456789abcdeffedcba9876543210}", false},  {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_uuid(c.text);
    // Stopping on a mismatch keeps the branches below from reading the value of a failed parse.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(hex(*r), bytes) << c.text;
    } else {
      EXPECT_EQ(r.error().message(), "invalid UUID: expected 32 hex chars (with or without hyphens)");
    }
  }
}

}  // namespace
}  // namespace vorn::crypto
