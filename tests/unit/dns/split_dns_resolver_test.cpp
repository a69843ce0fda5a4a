#include "dns/split_dns_resolver.hpp"

#include <map>

#include <gtest/gtest.h>

#include "fake_dns_server.hpp"

namespace vorn::dns {
namespace {

using namespace testing;
using asio::ip::make_address;
using routing::RouteAction;

class FixedRoutes final : public DomainRouteLookup {
 public:
  FixedRoutes(std::map<std::string, RouteAction> rules, RouteAction fallback)
      : rules_(std::move(rules)), fallback_(std::move(fallback)) {}
  RouteAction action_for_domain(std::string_view domain) const override {
    // Logged before the search, so names that end in the fallback are recorded too.
    asked.emplace_back(domain);
    auto it = rules_.find(std::string(domain));
    return it == rules_.end() ? fallback_ : it->second;
  }
  mutable std::vector<std::string> asked;

 private:
  std::map<std::string, RouteAction> rules_;
  RouteAction fallback_;
};

class RecordingPinner final : public RoutePinner {
 public:
  asio::awaitable<void> pin(std::vector<asio::ip::address_v4> addresses) override {
    // Appends, so addresses from several pin calls add up in call order.
    pinned.insert(pinned.end(), addresses.begin(), addresses.end());
    co_return;
  }
  std::vector<asio::ip::address_v4> pinned;
};

base::Bytes query_for(std::string_view name, std::uint16_t qtype, std::uint16_t qdcount = 1) {
  base::Bytes m = *encode_query(name, qtype, 0x4242);
  // QDCOUNT is big-endian in bytes 4 and 5. Just the low byte is set, so counts up to 255 work,
  // and no further question is added to match the count.
  m[5] = static_cast<std::uint8_t>(qdcount);
  return m;
}

struct Reply {
  std::uint8_t rcode = 0;
  std::vector<asio::ip::address> addresses;
  std::vector<std::uint32_t> ttls;
};

// Decodes what the resolver answered, records at C0 0C as it writes them.
Reply decode(const base::Bytes& m) {
  Reply r;
  // RCODE is the low four bits of byte 3: 0 success, 2 server failure, 3 no such name, 5 refused.
  r.rcode = m[3] & 0x0F;
  auto q = parse_question(m);
  EXPECT_TRUE(q);
  // EXPECT_TRUE does not stop the function, so this return guards the dereferences below.
  if (!q) return r;
  base::ByteReader in(base::ByteSpan(m).subspan(q->question_end()));
  // ANCOUNT is big-endian in bytes 6 and 7.
  std::uint16_t count = static_cast<std::uint16_t>((m[6] << 8) | m[7]);
  for (std::uint16_t i = 0; i < count; ++i) {
    // Each record is read as a two-byte name pointer, type, class, four-byte TTL and length, 12
    // bytes before the data. An owner name written out in full would shift every later field.
    std::uint16_t ptr = 0, type = 0, klass = 0, len = 0;
    std::uint32_t ttl = 0;
    EXPECT_TRUE(in.get_u16be(ptr) && in.get_u16be(type) && in.get_u16be(klass) && in.get_u32be(ttl) &&
                in.get_u16be(len));
    r.ttls.push_back(ttl);
    base::ByteSpan data;
    // Reading the data moves the reader on to the next record; the addresses themselves come from
    // parse_answers below.
    EXPECT_TRUE(in.get_bytes(len, data));
  }
  if (auto addrs = parse_answers(m, q->qtype)) r.addresses = *addrs;
  return r;
}

class SplitDnsResolverTest : public ::testing::Test {
 protected:
  SplitDnsResolverTest() {
    config.fake_ip_ttl_secs = 77;
    config.geo_local_suffixes = {"local.example"};
  }

  SplitDnsResolver make() {
    SplitDnsResolverParts parts;
    parts.routes = routes;
    parts.pool = pool;
    parts.direct = direct;
    parts.geo_local = geo;
    parts.pinner = pinner;
    parts.answered = answered;
    parts.refuse_doh_canary = refuse_doh_canary;
    return SplitDnsResolver(config, std::move(parts));
  }
  std::optional<base::Bytes> ask(base::Bytes request) {
    auto resolver = make();
    return run_until_done(io, resolver.handle_query(std::move(request)));
  }
  Reply ask_ok(std::string_view name, std::uint16_t qtype = kTypeA) {
    auto r = ask(query_for(name, qtype));
    EXPECT_TRUE(r) << name;
    return r ? decode(*r) : Reply{};
  }

  asio::io_context io;
  DnsConfig config;
  bool refuse_doh_canary = false;
  std::shared_ptr<FixedRoutes> routes =
      std::make_shared<FixedRoutes>(std::map<std::string, RouteAction>{{"tunnel.example", RouteAction::proxy("up")},
                                                                       {"chained.example", RouteAction::chain("up")},
                                                                       {"blocked.example", RouteAction::block()},
                                                                       {"voice.discord.media", RouteAction::direct()},
                                                                       {"blocked.discord.media", RouteAction::block()}},
                                    RouteAction::direct());
  std::shared_ptr<FakeIpPool> pool = std::make_shared<FakeIpPool>(16, 77);
  std::shared_ptr<ScriptedLookup> direct = std::make_shared<ScriptedLookup>(
      LookupResult(std::vector<asio::ip::address>{make_address("192.0.2.1"), make_address("2001:db8::1")}));
  std::shared_ptr<ScriptedLookup> geo =
      std::make_shared<ScriptedLookup>(LookupResult(std::vector<asio::ip::address>{make_address("192.0.2.99")}));
  std::shared_ptr<RecordingPinner> pinner = std::make_shared<RecordingPinner>();
  std::shared_ptr<AnsweredNames> answered = std::make_shared<AnsweredNames>();
};

TEST_F(SplitDnsResolverTest, TunnelledNamesGetStableFakeAddresses) {
  Reply first = ask_ok("Tunnel.Example");
  EXPECT_EQ(first.rcode, 0);
  ASSERT_EQ(first.addresses.size(), 1u);
  EXPECT_TRUE(FakeIpPool::in_fake_range(first.addresses[0].to_v4()));
  EXPECT_EQ(first.ttls, std::vector<std::uint32_t>{77});
  EXPECT_EQ(ask_ok("tunnel.example").addresses, first.addresses);
  EXPECT_EQ(pool->reverse_lookup(first.addresses[0].to_v4()), "tunnel.example");
  EXPECT_EQ(routes->asked.front(), "tunnel.example");  // rules see the lowercased name

  // A chain action is answered like proxy, with a fake address and no query to the direct servers.
  Reply chained = ask_ok("chained.example");
  ASSERT_EQ(chained.addresses.size(), 1u);
  EXPECT_TRUE(FakeIpPool::in_fake_range(chained.addresses[0].to_v4()));
  EXPECT_TRUE(direct->asked.empty());
}

TEST_F(SplitDnsResolverTest, AnswersByTypeAndAction) {
  struct Case {
    const char* name;
    std::uint16_t qtype;
    std::uint8_t rcode;
  };
  // Type 15 is MX. A blocked name gives rcode 3 for A and AAAA but an empty success for MX, and
  // AAAA for names that are not blocked is an empty success as well.
  for (const Case& c :
       {Case{"blocked.example", kTypeA, 3}, Case{"blocked.example", kTypeAaaa, 3}, Case{"tunnel.example", kTypeAaaa, 0},
        Case{"other.example", kTypeAaaa, 0}, Case{"blocked.example", 15, 0}, Case{"tunnel.example", 15, 0},
        Case{"blocked.discord.media", kTypeA, 3}}) {
    Reply r = ask_ok(c.name, c.qtype);
    EXPECT_EQ(r.rcode, c.rcode) << c.name << " " << c.qtype;
    EXPECT_TRUE(r.addresses.empty()) << c.name << " " << c.qtype;
  }
  EXPECT_TRUE(direct->asked.empty());
}

TEST_F(SplitDnsResolverTest, MalformedAndMultiQuestionRequests) {
  // One byte short of the 12-byte DNS header.
  EXPECT_FALSE(ask(base::Bytes(11, 0)));
  base::Bytes pointer = query_for("x", kTypeA);
  // Keeps just the header, then adds a question whose name is a pointer to offset 12, which is the
  // pointer itself. Following it blindly would never end.
  pointer.resize(12);
  pointer.insert(pointer.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  EXPECT_FALSE(ask(pointer));
  base::Bytes two_bad = pointer;
  // An unreadable question is dropped even when the count alone would earn a refusal.
  two_bad[5] = 2;
  EXPECT_FALSE(ask(two_bad));

  // A response (QR set) is never answered, whatever else it holds.
  base::Bytes response = query_for("tunnel.example", kTypeA);
  response[2] |= 0x80;
  EXPECT_FALSE(ask(response));
  // The QR bit has to win over the refusal that a count of two would bring.
  response[5] = 2;
  EXPECT_FALSE(ask(response));

  auto refused = ask(query_for("tunnel.example", kTypeA, 2));
  ASSERT_TRUE(refused);
  EXPECT_EQ(decode(*refused).rcode, 5);
  // Covers all requests above: they are turned away before the rules are consulted.
  EXPECT_TRUE(routes->asked.empty());
}

TEST_F(SplitDnsResolverTest, EscapedDotIsRefusedNotTakenForARealDot) {
  // "tunnel.example" as one label (dig writes it tunnel\.example): the same
  // text as the two-label name, a different name.
  base::Bytes one_label = query_for("x", kTypeA);
  one_label.resize(12);
  const std::string label = "tunnel.example";
  one_label.push_back(static_cast<std::uint8_t>(label.size()));
  one_label.insert(one_label.end(), label.begin(), label.end());
  one_label.insert(one_label.end(), {0, 0, 1, 0, 1});
  auto refused = ask(one_label);
  ASSERT_TRUE(refused);
  EXPECT_EQ(decode(*refused).rcode, 5);
  EXPECT_TRUE(decode(*refused).addresses.empty());
  EXPECT_TRUE(routes->asked.empty());
  EXPECT_EQ(pool->reverse_lookup(asio::ip::make_address_v4("198.18.0.2")), std::nullopt);

  Reply dotted = ask_ok("tunnel.example");
  ASSERT_EQ(dotted.addresses.size(), 1u);
  EXPECT_EQ(pool->reverse_lookup(dotted.addresses[0].to_v4()), "tunnel.example");
}

TEST_F(SplitDnsResolverTest, VoiceMediaAlwaysGetsShortLivedFakeAddress) {
  // The rule for this name says direct, yet the reply is fake and carries a TTL of 15 instead of
  // the configured 77.
  Reply r = ask_ok("Voice.Discord.Media");
  ASSERT_EQ(r.addresses.size(), 1u);
  EXPECT_TRUE(FakeIpPool::in_fake_range(r.addresses[0].to_v4()));
  EXPECT_EQ(r.ttls, std::vector<std::uint32_t>{15});
  EXPECT_EQ(ask_ok("discord.media").ttls, std::vector<std::uint32_t>{15});
  // Not a subdomain: an ordinary direct name with real addresses.
  EXPECT_EQ(ask_ok("notdiscord.media").addresses, std::vector<asio::ip::address>{make_address("192.0.2.1")});
}

// In TUN mode the browsers' canary name does not exist, in any spelling and
// for any type, even where a rule would tunnel it; its subdomains and other
// modes are left to the rules.
TEST_F(SplitDnsResolverTest, DohCanaryIsNxdomainOnlyInTunMode) {
  routes = std::make_shared<FixedRoutes>(
      std::map<std::string, RouteAction>{{"use-application-dns.net", RouteAction::proxy("up")}}, RouteAction::direct());
  refuse_doh_canary = true;
  for (const char* name : {"use-application-dns.net", "USE-Application-DNS.Net", "use-application-dns.net."}) {
    for (std::uint16_t qtype : {kTypeA, kTypeAaaa, std::uint16_t{16}}) {
      Reply r = ask_ok(name, qtype);
      EXPECT_EQ(r.rcode, 3) << name << " " << qtype;
      EXPECT_TRUE(r.addresses.empty()) << name << " " << qtype;
    }
  }
  EXPECT_TRUE(routes->asked.empty());
  Reply sub = ask_ok("www.use-application-dns.net");
  EXPECT_EQ(sub.rcode, 0);
  EXPECT_EQ(sub.addresses, std::vector<asio::ip::address>{make_address("192.0.2.1")});

  refuse_doh_canary = false;
  Reply tunnelled = ask_ok("use-application-dns.net");
  EXPECT_EQ(tunnelled.rcode, 0);
  ASSERT_EQ(tunnelled.addresses.size(), 1u);
  EXPECT_TRUE(FakeIpPool::in_fake_range(tunnelled.addresses[0].to_v4()));
}

TEST_F(SplitDnsResolverTest, DirectNamesBySwitches) {
  // Neither switch: real IPv4 addresses from the direct servers, unpinned.
  Reply real = ask_ok("direct.example");
  EXPECT_EQ(real.addresses, std::vector<asio::ip::address>{make_address("192.0.2.1")});
  EXPECT_EQ(real.ttls, std::vector<std::uint32_t>{77});
  EXPECT_EQ(direct->asked, std::vector<std::string>{"direct.example"});
  EXPECT_TRUE(pinner->pinned.empty());

  // Geo-local suffix (trailing dots ignored): the geo-local servers.
  EXPECT_EQ(ask_ok("shop.local.example.").addresses, std::vector<asio::ip::address>{make_address("192.0.2.99")});
  EXPECT_EQ(geo->asked.size(), 1u);

  // Takes effect because the next ask builds its resolver from this config.
  config.fake_direct = true;
  Reply fake = ask_ok("direct.example");
  ASSERT_EQ(fake.addresses.size(), 1u);
  EXPECT_TRUE(FakeIpPool::in_fake_range(fake.addresses[0].to_v4()));
  // Still the one lookup from the first ask: the fake answer needed none.
  EXPECT_EQ(direct->asked.size(), 1u);

  // Pinning wins over fake addresses for direct names.
  config.split_direct_real_dns = true;
  EXPECT_EQ(ask_ok("direct.example").addresses, std::vector<asio::ip::address>{make_address("192.0.2.1")});
  EXPECT_EQ(pinner->pinned, std::vector<asio::ip::address_v4>{asio::ip::make_address_v4("192.0.2.1")});
}

TEST_F(SplitDnsResolverTest, FullPoolAnswersServerFailureInsteadOfRemapping) {
  std::vector<std::string> said;
  pool = std::make_shared<FakeIpPool>(1, 77, base::system_clock(), [&](std::string_view l) { said.emplace_back(l); });
  Reply first = ask_ok("tunnel.example");
  ASSERT_EQ(first.addresses.size(), 1u);
  Reply second = ask_ok("chained.example");
  EXPECT_EQ(second.rcode, 2);
  EXPECT_TRUE(second.addresses.empty());
  EXPECT_EQ(ask_ok("chained.example").rcode, 2);
  EXPECT_EQ(pool->reverse_lookup(first.addresses[0].to_v4()), "tunnel.example");
  EXPECT_EQ(said.size(), 1u);
}

TEST_F(SplitDnsResolverTest, RealAnswersRememberTheirDirectName) {
  EXPECT_EQ(ask_ok("Direct.Example").addresses, std::vector<asio::ip::address>{make_address("192.0.2.1")});
  EXPECT_EQ(answered->name_for(asio::ip::make_address_v4("192.0.2.1")), "direct.example");
  // Fake answers are found through the pool, not here.
  ask_ok("tunnel.example");
  EXPECT_EQ(answered->size(), 1u);
}

TEST(AnsweredNames, HeldForTheTtlBoundedAndTakenOverByLaterAnswers) {
  base::ManualClock clock;
  AnsweredNames names(2, clock);
  const auto a = asio::ip::make_address_v4("203.0.113.1");
  const auto b = asio::ip::make_address_v4("203.0.113.2");
  const auto c = asio::ip::make_address_v4("203.0.113.3");
  names.remember("One.Example", {a}, 30);
  names.remember("two.example", {b}, 60);
  EXPECT_EQ(names.name_for(a), "one.example");
  clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(names.name_for(a), std::nullopt);  // its answer ran out
  EXPECT_EQ(names.name_for(b), "two.example");
  names.remember("three.example", {c, b}, 60);  // b now answers for three
  EXPECT_EQ(names.name_for(b), "three.example");
  EXPECT_EQ(names.name_for(c), "three.example");
  names.remember("four.example", {a}, 90);  // full: the soonest to run out goes
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.name_for(a), "four.example");
}

TEST_F(SplitDnsResolverTest, LookupFailureIsServerFailure) {
  // Swapping the pointer is enough, since make() reads it at the time of the ask.
  direct = std::make_shared<ScriptedLookup>(LookupResult(base::fail(DnsLookupError{"no upstream DNS answered"})));
  Reply r = ask_ok("direct.example");
  EXPECT_EQ(r.rcode, 2);
  EXPECT_TRUE(r.addresses.empty());
}

}  // namespace
}  // namespace vorn::dns
