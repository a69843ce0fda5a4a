#include <gtest/gtest.h>

#include <optional>

#include "client/route/fake_destination.hpp"

namespace vorn::client {
namespace {

using base::Destination;

Destination v4(const char* text) { return Destination::ipv4(asio::ip::make_address_v4(text)); }

TEST(ResolveFakeDestination, FakeAddressesBecomeTheirNamesAndTheRestIsKeptOrRefused) {
  dns::FakeIpPool pool(16, 30);
  const auto handed_out = *pool.allocate("Tunnel.Example");  // stored lowercased
  struct Case {
    const char* what;
    Destination in;
    std::optional<Destination> out;  // nullopt: refused
  };
  const Case cases[] = {
      {"handed-out address", Destination::ipv4(handed_out), Destination::domain("tunnel.example")},
      {"fake address never handed out", v4("198.19.255.254"), std::nullopt},
      {"first fake address, never handed out", v4("198.18.0.0"), std::nullopt},
      {"just below the fake range", v4("198.17.255.255"), v4("198.17.255.255")},
      {"just above the fake range", v4("198.20.0.0"), v4("198.20.0.0")},
      {"name", Destination::domain("Other.Example"), Destination::domain("Other.Example")},
      {"IPv6", Destination::ipv6(asio::ip::make_address_v6("2001:db8::1")), std::nullopt},
      {"IPv4-mapped fake address", Destination::ipv6(asio::ip::make_address_v6("::ffff:198.18.0.2")), std::nullopt},
  };
  for (const auto& c : cases) {
    Destination d = c.in;
    const bool kept = resolve_fake_destination(pool, d);
    EXPECT_EQ(kept ? std::optional<Destination>(d) : std::nullopt, c.out) << c.what;
  }
}

TEST(ResolveFakeDestination, AHeldTargetKeepsItsNameUnderPressure) {
  base::ManualClock clock;
  dns::FakeIpPool pool(1, 0, clock);  // answers run out at once
  const auto handed_out = *pool.allocate("tunnel.example");
  Destination d = Destination::ipv4(handed_out);
  dns::FakeIpHold hold;
  ASSERT_TRUE(resolve_fake_destination(pool, d, &hold));
  EXPECT_EQ(d, Destination::domain("tunnel.example"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(pool.allocate("other.example"), std::nullopt);  // held by the flow
  hold = dns::FakeIpHold();
  EXPECT_TRUE(pool.allocate("other.example"));
  EXPECT_EQ(pool.reverse_lookup(handed_out), std::nullopt);
}

}  // namespace
}  // namespace vorn::client
