/*
 * Checks how CIDR text becomes an IPv4 address and prefix length, or else an exact error message,
 * and how a prefix length becomes a dotted mask.
 */
#include "platform/routes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::platform {
namespace {

TEST(Cidr, ParsesOrNamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: fails
    unsigned prefix;
    // Compared whole, so the wording is part of the contract; read only for rows whose address is
    // null.
    const char* error;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8, ""},
      {"0.0.0.0/0", "0.0.0.0", 0, ""},
      {"192.168.1.7/32", "192.168.1.7", 32, ""},
      // Host bits stay as written; leading zeros in the length are taken.
      {"10.1.2.3/8", "10.1.2.3", 8, ""},
      {"10.0.0.0/008", "10.0.0.0", 8, ""},
      // The rule set's networks take a '+' before the length; routes do not.
      {"10.0.0.0/+8", nullptr, 0, "CIDR `10.0.0.0/+8` has invalid prefix length"},
      // The length is judged before the address.
      {"10.0.0/33", nullptr, 0, "CIDR `10.0.0/33` has invalid prefix length 33 (max 32)"},
      {"fd00::/64", nullptr, 0, "CIDR `fd00::/64` has invalid prefix length 64 (max 32)"},
      {"10.0.0.0/999x", nullptr, 0, "CIDR `10.0.0.0/999x` has invalid prefix length"},
      {"10.0.0.0", nullptr, 0, "CIDR `10.0.0.0` is missing `/prefix`"},
      {"10.0.0.0/33", nullptr, 0, "CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)"},
      {"10.0.0.0/99999999999999999999", nullptr, 0,
       "CIDR `10.0.0.0/99999999999999999999` has invalid prefix length 99999999999999999999 (max 32)"},
      {"10.0.0.0/", nullptr, 0, "CIDR `10.0.0.0/` has invalid prefix length"},
      {"10.0.0.0/x8", nullptr, 0, "CIDR `10.0.0.0/x8` has invalid prefix length"},
      {"10.0.0.0/8 ", nullptr, 0, "CIDR `10.0.0.0/8 ` has invalid prefix length"},
      {"10.0.0.0/-1", nullptr, 0, "CIDR `10.0.0.0/-1` has invalid prefix length"},
      {"10.0.0/8", nullptr, 0, "CIDR `10.0.0/8` has invalid address"},
      // Forms some system parsers take as other networks: octal, short.
      {"010.0.0.0/8", nullptr, 0, "CIDR `010.0.0.0/8` has invalid address"},
      {"10.1/16", nullptr, 0, "CIDR `10.1/16` has invalid address"},
      {"0x0a.0.0.0/8", nullptr, 0, "CIDR `0x0a.0.0.0/8` has invalid address"},
      {"fd00::/8", nullptr, 0, "CIDR `fd00::/8` has invalid address"},
  };
  // The row with twenty nines exceeds even 64 bits, yet its message must repeat the digits as
  // written, so they cannot come from a converted number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ipv4_cidr(c.text);
    if (c.address == nullptr) {
      // An assertion rather than an expectation, since the next line reads the error, which a
      // successful parse would not have.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->address.to_string(), c.address);
    EXPECT_EQ(parsed->prefix_length, c.prefix);
  }
}

TEST(Cidr, DottedMasks) {
  // A length of n sets the top n bits, so 24 gives 0xffffff00. Zero is the edge case: a mask made
  // by shifting a 32-bit value left by 32 - 0 = 32 places would be undefined behaviour in C++, so
  // it has a row of its own.
  EXPECT_EQ(dotted_mask(0), "0.0.0.0");
  EXPECT_EQ(dotted_mask(1), "128.0.0.0");
  EXPECT_EQ(dotted_mask(24), "255.255.255.0");
  EXPECT_EQ(dotted_mask(31), "255.255.255.254");
  EXPECT_EQ(dotted_mask(32), "255.255.255.255");
}

}  // namespace
}  // namespace vorn::platform
