// The target policy's address scopes, the [limits] table and the limits
// derived from a descriptor limit, with the tickets that hold them.
#include <gtest/gtest.h>

#include "server/resource_limits.hpp"
#include "server/server_config.hpp"
#include "server/target_policy.hpp"

namespace vorn::server {
namespace {

TEST(TargetPolicy, ScopesOfAddresses) {
  const struct {
    const char* address;
    TargetScope scope;
  } cases[] = {
      {"127.0.0.1", TargetScope::Loopback},
      {"127.255.0.9", TargetScope::Loopback},
      {"0.0.0.0", TargetScope::Loopback},
      {"::1", TargetScope::Loopback},
      {"::", TargetScope::Loopback},
      {"::ffff:127.0.0.1", TargetScope::Loopback},
      {"64:ff9b::7f00:1", TargetScope::Loopback},
      {"10.1.2.3", TargetScope::Private},
      {"172.16.0.1", TargetScope::Private},
      {"172.31.255.255", TargetScope::Private},
      {"192.168.1.1", TargetScope::Private},
      {"100.64.0.1", TargetScope::Private},
      {"169.254.1.1", TargetScope::Private},
      {"224.0.0.251", TargetScope::Private},
      {"255.255.255.255", TargetScope::Private},
      {"fd00::1", TargetScope::Private},
      {"fe80::1", TargetScope::Private},
      {"::ffff:192.168.0.1", TargetScope::Private},
      {"172.32.0.1", TargetScope::Public},
      {"8.8.4.4", TargetScope::Public},
      {"100.128.0.1", TargetScope::Public},
      {"2001:db8::1", TargetScope::Public},
  };
  for (const auto& c : cases) EXPECT_EQ(target_scope(asio::ip::make_address(c.address)), c.scope) << c.address;
}

TEST(TargetPolicy, RefusedAddressesAreDroppedAndTheRestKept) {
  ServerConfig config;
  std::vector<asio::ip::address> addresses{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("192.0.2.7")};
  EXPECT_EQ(keep_allowed_targets(addresses, config), std::nullopt);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].to_string(), "192.0.2.7");
  addresses = {asio::ip::make_address("::1")};
  EXPECT_EQ(keep_allowed_targets(addresses, config), "loopback target refused: ::1 (allow_loopback_targets is off)");
  config.allow_loopback_targets = true;
  addresses = {asio::ip::make_address("::1")};
  EXPECT_EQ(keep_allowed_targets(addresses, config), std::nullopt);
}

TEST(ResourceLimits, ConfiguredAndDerived) {
  auto c = parse_server_config(R"(
listen = "127.0.0.1:8443"
users = ["6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13"]
certificate_file = "a.pem"
private_key_file = "a.key"
allow_private_targets = true
[limits]
streams_per_user = 7
target_sockets = 5000
)",
                               "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->allow_private_targets);
  EXPECT_FALSE(c->allow_loopback_targets);
  std::vector<std::string> notes;
  // 1,064 descriptors with 40 in use: 960 left, 600 + 120 for targets and associations.
  const Limits l = derive_limits(c->limits, 1064, 40, 2, notes);
  EXPECT_EQ(l.per_server, (std::array<std::uint64_t, kHeldKinds>{720, 600, 120}));
  EXPECT_EQ(l.per_user, (std::array<std::uint64_t, kHeldKinds>{7, 300, 60}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "vorn-server: limits.target_sockets = 5000 is more than 1064 descriptors allow; using 600");
  EXPECT_FALSE(
      parse_server_config("listen = \"127.0.0.1:1\"\nusers = [\"6f1c2a9e3b7d4c519a0e2d8f5b4c7e13\"]\n"
                          "certificate_file = \"a\"\nprivate_key_file = \"b\"\n[limits]\nstreams = 0\n",
                          ""));
}

TEST(ResourceLimits, TicketsHoldAndGiveBack) {
  Limits l;
  l.per_user = {2, 2, 2};
  l.per_server = {3, 3, 3};
  ResourceLimits limits(l, 2);
  {
    auto a = limits.take(Held::Stream, 0);
    auto b = limits.take(Held::Stream, 0);
    ASSERT_TRUE(a && b);
    auto c = limits.take(Held::Stream, 0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(Held::Stream), "this user holds its limit of 2 streams");
    auto d = limits.take(Held::Stream, 1);
    ASSERT_TRUE(d);
    auto e = limits.take(Held::Stream, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(Held::Stream), "the server holds its limit of 3 streams");
    EXPECT_EQ(limits.held(Held::Stream, 1), 1u);
  }
  EXPECT_EQ(limits.held(Held::Stream, 0), 0u);
  EXPECT_TRUE(limits.take(Held::Stream, 1));
}

}  // namespace
}  // namespace vorn::server
