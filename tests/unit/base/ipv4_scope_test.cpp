// The named IPv4 scopes: each scope's edges (the first and last address in,
// the neighbours just outside) and how sets of them compose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ipv4_scope.hpp"

namespace vorn::base {
namespace {

using asio::ip::make_address_v4;

TEST(Ipv4Scope, EachScopeHoldsExactlyItsNetworks) {
  struct Case {
    Ipv4Scope scope;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  };
  const Case cases[] = {
      {Ipv4Scope::Unspecified, {"0.0.0.0"}, {"0.0.0.1", "255.255.255.255"}},
      {Ipv4Scope::ThisNetwork, {"0.0.0.0", "0.255.255.255"}, {"1.0.0.0"}},
      {Ipv4Scope::Loopback, {"127.0.0.0", "127.0.0.1", "127.255.255.255"}, {"126.255.255.255", "128.0.0.0"}},
      {Ipv4Scope::Private,
       {"10.0.0.0", "10.255.255.255", "172.16.0.0", "172.31.255.255", "192.168.0.0", "192.168.255.255"},
       {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255", "192.169.0.0", "100.64.0.1"}},
      {Ipv4Scope::Shared, {"100.64.0.0", "100.127.255.255"}, {"100.63.255.255", "100.128.0.0"}},
      {Ipv4Scope::LinkLocal, {"169.254.0.0", "169.254.255.255"}, {"169.253.255.255", "169.255.0.0"}},
      {Ipv4Scope::Multicast, {"224.0.0.0", "239.255.255.255"}, {"223.255.255.255", "240.0.0.0"}},
      {Ipv4Scope::Reserved, {"240.0.0.0", "255.255.255.254", "255.255.255.255"}, {"239.255.255.255"}},
      {Ipv4Scope::Broadcast, {"255.255.255.255"}, {"255.255.255.254", "10.7.0.255"}},
      {Ipv4Scope::AdapterBroadcast, {"10.7.0.255"}, {"10.7.0.254", "10.7.1.255", "255.255.255.255"}},
      {Ipv4Scope::Benchmarking, {"198.18.0.0", "198.19.255.255"}, {"198.17.255.255", "198.20.0.0"}},
  };
  for (const Case& c : cases) {
    for (const auto& text : c.inside)
      EXPECT_TRUE(in_scope(make_address_v4(text), c.scope)) << text << " scope " << static_cast<int>(c.scope);
    for (const auto& text : c.outside)
      EXPECT_FALSE(in_scope(make_address_v4(text), c.scope)) << text << " scope " << static_cast<int>(c.scope);
  }
}

TEST(Ipv4Scope, SetsComposeAndPublicAddressesLieInNone) {
  constexpr Ipv4Scopes kLocal{Ipv4Scope::Loopback, Ipv4Scope::LinkLocal};
  constexpr Ipv4Scopes kWider = kLocal | Ipv4Scopes{Ipv4Scope::Private};
  static_assert(in_scopes(ipv4(127, 0, 0, 1), kLocal) && !in_scopes(ipv4(10, 0, 0, 1), kLocal));
  static_assert(in_scopes(ipv4(10, 0, 0, 1), kWider) && in_scopes(ipv4(169, 254, 1, 1), kWider));
  static_assert(!in_scopes(ipv4(127, 0, 0, 1), Ipv4Scopes{}));
  static_assert(network_of(Ipv4Scope::Benchmarking).network == ipv4(198, 18, 0, 0) &&
                network_of(Ipv4Scope::Benchmarking).prefix == 15);

  Ipv4Scopes every;
  for (const auto& entry : kIpv4Scopes) every = every | Ipv4Scopes{entry.scope};
  for (const char* text :
       {"1.1.1.1", "8.8.8.8", "100.128.0.1", "172.32.0.1", "198.51.100.7", "203.0.113.30", "223.255.255.255"})
    EXPECT_FALSE(in_scopes(make_address_v4(text), every)) << text;
}

// A prefix of 0 holds every address, a prefix of 32 one; the mask never
// shifts by 32.
TEST(Ipv4Scope, NetworkEdges) {
  static_assert(Ipv4Network{0, 0}.contains(0xFFFFFFFFu) && Ipv4Network{0, 0}.mask() == 0);
  static_assert(Ipv4Network{ipv4(1, 2, 3, 4), 32}.contains(ipv4(1, 2, 3, 4)));
  static_assert(!Ipv4Network{ipv4(1, 2, 3, 4), 32}.contains(ipv4(1, 2, 3, 5)));
  EXPECT_TRUE((Ipv4Network{ipv4(155, 133, 0, 0), 16}.contains(make_address_v4("155.133.255.1"))));
}

}  // namespace
}  // namespace vorn::base
