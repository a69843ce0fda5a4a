/*
 * Checks how Cidr parses, prints, compares and matches networks. A table pairs input text with the
 * canonical text expected back, or with null where parsing must fail; the remaining tests cover
 * equality and membership, including the split between IPv4 and IPv6.
 */
#include "routing/cidr.hpp"

#include <gtest/gtest.h>

namespace vorn::routing {
namespace {

struct ParseCase {
  const char* text;
  const char* stored;  // nullptr: must not parse
};

// GoogleTest finds this overload by argument type and uses it to name a failing case by its input
// text.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CidrParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CidrParse, StoresTheMaskedNetworkOrRejects) {
  auto c = Cidr::parse(GetParam().text);
  if (GetParam().stored == nullptr) {
    EXPECT_FALSE(c) << GetParam().text;
  } else {
    ASSERT_TRUE(c) << GetParam().text;
    EXPECT_EQ(c->to_string(), GetParam().stored);
  }
}

// Host bits are cleared: with /17 one bit of the third octet counts, so 255 becomes 128, and with
// /65 the fifth group ffff becomes 8000. The prefix length may have one plus sign or leading
// zeros, while a leading zero in an IPv4 octet is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CidrParse,
    ::testing::Values(
        ParseCase{"10.0.0.0/8", "10.0.0.0/8"}, ParseCase{"10.1.2.3/8", "10.0.0.0/8"},
        ParseCase{"10.1.2.3/32", "10.1.2.3/32"}, ParseCase{"10.1.2.3/0", "0.0.0.0/0"},
        ParseCase{"192.168.255.255/17", "192.168.128.0/17"}, ParseCase{"10.1.2.3/+24", "10.1.2.0/24"},
        ParseCase{"10.1.2.3/008", "10.0.0.0/8"}, ParseCase{"2001:db8::1/32", "2001:db8::/32"},
        ParseCase{"2001:db8:ffff:ffff:ffff::1/65", "2001:db8:ffff:ffff:8000::/65"}, ParseCase{"::1/128", "::1/128"},
        ParseCase{"ffff::/0", "::/0"}, ParseCase{"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
        // RFC 5952 text whatever the input spelling.
        ParseCase{"::10.1.2.3/128", "::a01:203/128"}, ParseCase{"2001:DB8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1/128"},
        ParseCase{"2001:db8:0:1:1:1:1:1/128", "2001:db8:0:1:1:1:1:1/128"},
        ParseCase{"0:0:1:0:0:0:0:0/128", "0:0:1::/128"}, ParseCase{"1:0:0:2:0:0:0:3/128", "1:0:0:2::3/128"},
        ParseCase{"0:0:0:0:0:0:0:0/128", "::/128"},
        ParseCase{"fe80:0000:0000:0000:0204:61ff:fe9d:f156/64", "fe80::/64"},
        // failures
        ParseCase{"10.0.0.0", nullptr}, ParseCase{"10.0.0.0/", nullptr}, ParseCase{"10.0.0.0/33", nullptr},
        ParseCase{"::/129", nullptr}, ParseCase{"10.0.0.0/256", nullptr}, ParseCase{"10.0.0.0/+", nullptr},
        ParseCase{"10.0.0.0/++8", nullptr}, ParseCase{"10.0.0.0/-8", nullptr}, ParseCase{"10.0.0.0/8 ", nullptr},
        ParseCase{" 10.0.0.0/8", nullptr}, ParseCase{"10.0.0/8", nullptr}, ParseCase{"010.0.0.0/8", nullptr},
        ParseCase{"example.com/8", nullptr}, ParseCase{"/8", nullptr}, ParseCase{"10.0.0.0/8/8", nullptr},
        ParseCase{"fe80::1%eth0/64", nullptr}, ParseCase{"", nullptr}));

TEST(Cidr, HostBitsDoNotChangeIdentity) {
  EXPECT_EQ(*Cidr::parse("10.1.0.0/8"), *Cidr::parse("10.0.0.0/8"));
  // The prefix length is part of the identity, even when the network bits are equal.
  EXPECT_NE(*Cidr::parse("10.0.0.0/8"), *Cidr::parse("10.0.0.0/9"));
  // Same bits, different family.
  EXPECT_NE(*Cidr::parse("0.0.0.0/0"), *Cidr::parse("::/0"));
}

TEST(Cidr, ContainsOnlyItsOwnFamily) {
  auto v4 = *Cidr::parse("10.0.0.0/8");
  EXPECT_TRUE(v4.contains(asio::ip::make_address_v4("10.255.1.2")));
  EXPECT_FALSE(v4.contains(asio::ip::make_address_v4("11.0.0.0")));
  // An IPv4-mapped IPv6 address is not unwrapped, so it stays outside.
  EXPECT_FALSE(v4.contains(asio::ip::make_address_v6("::ffff:10.1.2.3")));

  auto all = *Cidr::parse("0.0.0.0/0");
  EXPECT_TRUE(all.contains(asio::ip::make_address_v4("255.255.255.255")));

  // Bit 33 is the top bit of the third group and is zero here: 7fff keeps it clear, 8000 sets it.
  auto v6 = *Cidr::parse("2001:db8::/33");
  EXPECT_TRUE(v6.contains(asio::ip::make_address_v6("2001:db8:7fff::1")));
  EXPECT_FALSE(v6.contains(asio::ip::make_address_v6("2001:db8:8000::1")));
  EXPECT_FALSE(v6.contains(asio::ip::make_address_v4("32.1.13.184")));
}

}  // namespace
}  // namespace vorn::routing
