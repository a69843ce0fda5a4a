#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/tunmode/tcp_flow_handler.hpp"
#include "client/tunmode/tun_settings.hpp"

namespace vorn::client {
namespace {

TEST(TunSettings, AddressAndPrefix) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: invalid
    unsigned prefix;
  };
  const Case cases[] = {
      {"10.7.0.2/24", "10.7.0.2", 24},  {"10.7.0.2", "10.7.0.2", 24},  // no prefix
      {"10.7.0.2/16", "10.7.0.2", 16},  {"10.7.0.2/0", "10.7.0.2", 0},
      {"10.7.0.2/32", "10.7.0.2", 32},  {"10.7.0.2/x", "10.7.0.2", 24},  // not a number
      {"10.7.0.2/", "10.7.0.2", 24},                                     // empty
      {"10.7.0.2/256", "10.7.0.2", 24},                                  // not below 256
      {"10.7.0.2/33", nullptr, 0},                                       // a number, but no IPv4 network
      {"10.7.0.2/255", nullptr, 0},     {"fd00::2/64", nullptr, 0},
      {"10.7.0/24", nullptr, 0},        {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_tun_address(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->address.to_string(), c.address);
    EXPECT_EQ(parsed->prefix_length, c.prefix);
  }
}

TEST(TunSettings, MtuZeroMeans1420) {
  TunConfig tun;
  tun.mtu = 0;
  EXPECT_EQ(effective_tun_mtu(tun), 1420);
  tun.mtu = 1280;
  EXPECT_EQ(effective_tun_mtu(tun), 1280);
}

TEST(TunSettings, DomainAnalyticsLine) {
  EXPECT_EQ(domain_analytics_line("  Example.COM.. \t"), "domain-analytics: destination=example.com");
  EXPECT_EQ(domain_analytics_line("game.example"), "domain-analytics: destination=game.example");
  // A name from a local program cannot forge a second line.
  EXPECT_EQ(domain_analytics_line("a\nb.example"), "domain-analytics: destination=a\\x0ab.example");
}

}  // namespace
}  // namespace vorn::client
