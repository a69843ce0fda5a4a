/*
 * Follows a configured server text on its way to socket addresses: split into host and port, taken
 * as a literal or looked up, then pinned into the client config at startup. Scripted lookups give
 * fixed answers and record what they were asked, while the bootstrap test uses a UDP server on
 * loopback. The last tests check the order of the DNS server lists that lookups are built from.
 */
#include "dns/server_address.hpp"

#include <gtest/gtest.h>

#include "client/dns_bootstrap/upstream_bootstrap.hpp"
#include "fake_dns_server.hpp"

namespace vorn::dns {
namespace {

using namespace testing;
using asio::ip::make_address;

base::SocketAddress sa(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

TEST(ServerText, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // The port defaults to 443, and a plus sign or leading zeros are accepted. Text with more than
  // one colon is kept whole as the host, so the 8443 after the bracketed address is not split off;
  // an empty host also leaves the text whole.
  for (const Case& c :
       {Case{"  game.example:8443 \t", "game.example", 8443}, Case{"game.example", "game.example", 443},
        Case{"192.0.2.1:+80", "192.0.2.1", 80}, Case{"h:0065535", "h", 65535}, Case{"2001:db8::1", "2001:db8::1", 443},
        Case{"[2001:db8::1]:8443", "[2001:db8::1]:8443", 443}, Case{":8443", ":8443", 443},
        // No-break and ideographic spaces trim like ASCII ones.
        Case{"\u00A0192.0.2.1:8443\u3000", "192.0.2.1", 8443}, Case{"\u3000game.example\u00A0", "game.example", 443}}) {
    auto got = split_server_text(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
  // Once a single colon splits off a port, a bad port is an error and does not fall back to 443.
  // 65536 is one above the 16-bit range, and the space in the last case is inside the text, so
  // trimming does not remove it.
  for (const char* bad : {"game.example:", "game.example:65536", "game.example:+", "game.example:-", "game.example:-1",
                          "game.example:++1", "game.example:8o", "game.example: 80"}) {
    auto got = split_server_text(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "invalid server port") << bad;
  }
}

class ServerAddressTest : public ::testing::Test {
 protected:
  // The coroutine keeps using the caller's lookup, which must live until the run ends.
  ServerAddressResult resolve(std::string server, DnsLookup& lookup) {
    return run_until_done(io, resolve_server_address(std::move(server), lookup));
  }
  asio::io_context io;
};

TEST_F(ServerAddressTest, LiteralsNeedNoLookup) {
  // Fails if asked, so a literal that was wrongly looked up would show both as an error and in
  // `asked`.
  ScriptedLookup lookup(LookupResult(base::fail(DnsLookupError{"must not be asked"})));
  auto v4 = resolve(" 192.0.2.1:8443 ", lookup);
  ASSERT_TRUE(v4) << v4.error().message;
  EXPECT_EQ(*v4, ServerAddresses{sa("192.0.2.1", 8443)});
  auto wrapped = resolve("\u00A0192.0.2.1:8443\u3000", lookup);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  EXPECT_EQ(*wrapped, ServerAddresses{sa("192.0.2.1", 8443)});
  auto v6 = resolve("2001:db8::1", lookup);
  ASSERT_TRUE(v6) << v6.error().message;
  // An IPv6 literal is accepted, although for names only IPv4 addresses are kept.
  EXPECT_EQ(*v6, ServerAddresses{sa("2001:db8::1", 443)});
  EXPECT_TRUE(lookup.asked.empty());
}

TEST_F(ServerAddressTest, NamesKeepIpv4InOrderWithoutRepeats) {
  ScriptedLookup lookup(LookupResult(std::vector<asio::ip::address>{
      make_address("192.0.2.2"), make_address("2001:db8::1"), make_address("192.0.2.1"), make_address("192.0.2.2")}));
  auto got = resolve("game.example:7000", lookup);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (ServerAddresses{sa("192.0.2.2", 7000), sa("192.0.2.1", 7000)}));
  EXPECT_EQ(lookup.asked, std::vector<std::string>{"game.example"});
  EXPECT_EQ(lookup.types, std::vector<std::uint16_t>{kTypeA});

  // The lookup itself succeeds here; the error arises because nothing is left after the IPv6
  // address is dropped.
  ScriptedLookup v6_only(LookupResult(std::vector<asio::ip::address>{make_address("2001:db8::1")}));
  auto none = resolve("v6.example", v6_only);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no IPv4 address for `v6.example`");

  ScriptedLookup failing(LookupResult(base::fail(DnsLookupError{"no upstream DNS answered"})));
  auto failed = resolve("game.example", failing);
  ASSERT_FALSE(failed);
  // The lookup's own message is passed on unchanged.
  EXPECT_EQ(failed.error().message, "no upstream DNS answered");
}

TEST_F(ServerAddressTest, UpstreamAddressesPreferPinnedAndNameTheServer) {
  ScriptedLookup failing(LookupResult(base::fail(DnsLookupError{"no upstream DNS answered"})));
  ServerAddresses pinned{sa("192.0.2.5", 443)};
  // Pinned addresses are returned as they are, without asking the lookup, which would fail.
  auto got = run_until_done(io, upstream_addresses("game.example", pinned, failing));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pinned);
  EXPECT_TRUE(failing.asked.empty());

  auto failed = run_until_done(io, upstream_addresses(" game.example ", {}, failing));
  ASSERT_FALSE(failed);
  // The message quotes the configured text with its spaces, not the trimmed host.
  EXPECT_EQ(failed.error().message, "server address ` game.example ` did not resolve: no upstream DNS answered");
  auto bad_port = run_until_done(io, upstream_addresses("game.example:x", {}, failing));
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().message, "server address `game.example:x` did not resolve: invalid server port");
}

TEST_F(ServerAddressTest, BootstrapPinsInOrderAndWarnsOverLoopbackDns) {
  // Names resolve over a real UDP exchange with a server on loopback.
  FakeDnsServer server(io, [](FakeDnsServer& s, base::Bytes q, udp::endpoint from) -> asio::awaitable<void> {
    // Dereferenced without a check, so this script suits only well-formed queries such as those
    // from UdpDnsLookup.
    auto name = parse_question(q)->name;
    std::vector<asio::ip::address> addrs;
    // The repeated address must be pinned once. For other names the list stays empty, giving a
    // valid reply without records.
    if (name == "one.example") addrs = {make_address("192.0.2.1"), make_address("192.0.2.1")};
    if (name == "six.example") addrs = {};
    co_await s.send(answer(q, addrs), from);
  });
  UdpDnsLookup lookup(io.get_executor(), {server.address()}, std::chrono::milliseconds(300));

  client::ClientConfig config;
  // One upstream per outcome: a name that resolves, a name without addresses, a literal, and a
  // port that cannot be parsed.
  for (auto [id, srv] : {std::pair{"a", "one.example:9000"}, std::pair{"b", "six.example"},
                         std::pair{"c", "198.51.100.7:443"}, std::pair{"d", "bad:port"}}) {
    client::UpstreamConfig u;
    u.id = id;
    u.server = srv;
    config.upstreams.push_back(u);
  }
  std::vector<std::string> lines;
  auto task = [&]() -> asio::awaitable<bool> {
    co_await client::bootstrap_upstreams(config, lookup, [&](std::string_view l) { lines.emplace_back(l); });
    co_return true;
  };
  ASSERT_TRUE(run_until_done(io, task()));

  EXPECT_EQ(config.upstreams[0].pinned_addresses, ServerAddresses{sa("192.0.2.1", 9000)});
  // A failed lookup does not stop the bootstrap. The list stays empty, which leaves the name to be
  // resolved later.
  EXPECT_TRUE(config.upstreams[1].pinned_addresses.empty());
  EXPECT_EQ(config.upstreams[2].pinned_addresses, ServerAddresses{sa("198.51.100.7", 443)});
  EXPECT_TRUE(config.upstreams[3].pinned_addresses.empty());
  // Warnings come before pins, and each group keeps the config order: b and d, then a and c.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "warn: upstream `b` startup DNS lookup failed (DNS reply from " + server.address().to_string() +
                           " has no A records); falling back to live DNS on demand",
                       "warn: upstream `d` startup DNS lookup failed (invalid server port); falling back to live DNS "
                       "on demand",
                       "upstream `a` pinned to [192.0.2.1:9000]",
                       "upstream `c` pinned to [198.51.100.7:443]",
                   }));
  // The upstream with the bad port sends no query either, since its text fails before a lookup.
  ASSERT_EQ(server.queries().size(), 2u);  // one per name, none for the literal
}

TEST(DirectLookup, ServerListFollowsDnsSection) {
  asio::io_context io;
  client::ClientConfig config;
  auto list = [&] {
    // Builds a new lookup on each call, so later config changes are seen. The cast holds only
    // while make_direct_lookup returns a UdpDnsLookup. The list is returned by value, so it does
    // not depend on that temporary lookup.
    return static_cast<UdpDnsLookup&>(*client::make_direct_lookup(io.get_executor(), config)).servers();
  };
  EXPECT_EQ(list(), (ServerList{sa("9.9.9.9", 53), sa("77.88.8.8", 53), sa("8.8.8.8", 53), sa("1.1.1.1", 53)}));
  config.dns.emplace();
  config.dns->upstream_direct = "127.0.0.1:5300";
  EXPECT_EQ(list(), (ServerList{sa("127.0.0.1", 5300), sa("77.88.8.8", 53), sa("8.8.8.8", 53), sa("1.1.1.1", 53)}));
}

TEST(ServerLists, PreferredServerFirstWithoutRepeats) {
  struct Case {
    std::optional<std::string> direct;
    ServerList want;
  };
  const ServerList tail{sa("77.88.8.8", 53), sa("8.8.8.8", 53), sa("1.1.1.1", 53)};
  auto with_tail = [&](base::SocketAddress first) {
    ServerList l{first};
    l.insert(l.end(), tail.begin(), tail.end());
    return l;
  };
  for (const Case& c :
       {Case{std::nullopt, with_tail(sa("9.9.9.9", 53))}, Case{"not an address", with_tail(sa("9.9.9.9", 53))},
        Case{"127.0.0.9:53", with_tail(sa("127.0.0.9", 53))},
        Case{"8.8.8.8:53", {sa("8.8.8.8", 53), sa("77.88.8.8", 53), sa("1.1.1.1", 53)}}}) {
    EXPECT_EQ(direct_server_list(c.direct), c.want) << c.direct.value_or("none");
  }
  // Unlike the direct list, this one has no default first server, so without a usable setting it
  // is just the tail.
  EXPECT_EQ(geo_local_server_list(std::nullopt), tail);
  EXPECT_EQ(geo_local_server_list(std::string("bogus")), tail);
  EXPECT_EQ(geo_local_server_list(std::string("[::1]:5353")), with_tail(sa("::1", 5353)));
  EXPECT_EQ(geo_local_server_list(std::string("1.1.1.1:53")),
            (ServerList{sa("1.1.1.1", 53), sa("77.88.8.8", 53), sa("8.8.8.8", 53)}));
}

}  // namespace
}  // namespace vorn::dns
