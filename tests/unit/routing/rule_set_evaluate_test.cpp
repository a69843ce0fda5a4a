/*
 * Pins down the order in which a compiled rule set tries its steps, using small hand-written
 * configurations. Process rules come first. Names then go through exact, suffix and geosite rules,
 * and addresses through the longest prefix and GeoIP, with port rules and the default action last.
 * Each test compiles a configuration through one helper and hands a table of queries to another,
 * which compares rule index, action and kind. The last test shares one compiled set between
 * threads.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "routing/rule_set.hpp"
#include "rule_test_support.hpp"

namespace vorn::routing {
namespace {

using namespace testing;

// ADD_FAILURE is used because the ASSERT macros need a function that returns void. It records the
// compile error's message in the calling test.
RuleSet compile_ok(RoutingConfig config, std::vector<GeositeSet> sets = {}, std::optional<GeoIpDatabase> db = {}) {
  auto compiled = RuleSet::compile(std::move(config), kUpstreams, std::move(sets), std::move(db));
  if (!compiled) ADD_FAILURE() << compiled.error().message;
  return std::move(compiled).value();
}

// Loads a new database for each call, as the rule set takes ownership of the one it is given.
std::optional<GeoIpDatabase> country_db() {
  auto db = GeoIpDatabase::load(std::string(ROUTING_FIXTURE_DIR) + "/country-v4.mmdb");
  if (!db) ADD_FAILURE() << db.error();
  return std::move(db).value();
}

// The index is the rule's zero-based place in the configuration, not the order in which the steps
// try it.
RuleMatch rule(std::size_t index, RouteAction action, MatchKind kind) { return {index, std::move(action), kind}; }
// The default argument must stay equal to the default action that routing() fills in, since most
// tables rely on both.
RuleMatch fallback(RouteAction action = RouteAction::proxy("a")) {
  return {std::nullopt, std::move(action), MatchKind::Default};
}

struct Case {
  const char* what;
  RouteQuery query;
  RuleMatch expected;
};

// EXPECT_EQ lets the remaining cases run after a mismatch, and the label tells which one failed.
void expect_all(const RuleSet& set, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(set.evaluate(c.query), c.expected) << c.what;
}

// Rules 0 and 1 are listed first and would match the name and the address, yet a process rule
// wins. Rule 2 needs port 443 as well, so "game.exe" on port 80 moves on to rule 3. Without a
// matching process name, evaluation goes on to the suffix step and finds rule 0.
TEST(Evaluate, ProcessRulesComeFirstWhateverTheRuleOrder) {
  auto set = compile_ok(routing({
      RuleConfig{.match_domain_suffix = {"example.com"}, .action = direct()},
      RuleConfig{.match_cidr = {"0.0.0.0/0"}, .action = direct()},
      RuleConfig{.match_port = {443}, .match_process_name = {"Game.exe"}, .action = block()},
      RuleConfig{.match_process_name = {"game.EXE"}, .action = proxy("b")},
  }));
  expect_all(set,
             {
                 {"name, process", to_domain("www.example.com", 443, "GAME.EXE"),
                  rule(2, RouteAction::block(), MatchKind::ProcessName)},
                 {"address, process", to_address("10.0.0.1", 443, "game.exe"),
                  rule(2, RouteAction::block(), MatchKind::ProcessName)},
                 {"conjunction fails, next process rule", to_domain("www.example.com", 80, "game.exe"),
                  rule(3, RouteAction::proxy("b"), MatchKind::ProcessName)},
                 {"no process", to_domain("www.example.com"), rule(0, RouteAction::direct(), MatchKind::DomainSuffix)},
                 {"other process", to_domain("www.example.com", 443, "browser.exe"),
                  rule(0, RouteAction::direct(), MatchKind::DomainSuffix)},
             });
}

// The first three rules are listed in the reverse of the order in which their kinds are tried, so
// an evaluation in plain rule order would give other results.
TEST(Evaluate, DomainKindsRunExactThenSuffixThenGeosite) {
  std::vector<GeositeSet> sets;
  // The bare line also covers names below video.example, while the exact line covers only
  // cdn.example.org.
  sets.push_back(geosite("media", "video.example\nexact:cdn.example.org\n"));
  auto set = compile_ok(routing({
                            RuleConfig{.match_geosite = {"media"}, .action = proxy("b")},
                            RuleConfig{.match_domain_suffix = {"example.com"}, .action = direct()},
                            RuleConfig{.match_domain_exact = {"WWW.example.com"}, .action = block()},
                            RuleConfig{.match_domain_suffix = {"video.example"}, .match_port = {80}, .action = block()},
                        }),
                        std::move(sets));
  expect_all(
      set,
      {
          {"exact before suffix", to_domain("www.Example.COM"), rule(2, RouteAction::block(), MatchKind::DomainExact)},
          {"exact ignores trailing dot", to_domain("www.example.com."),
           rule(1, RouteAction::direct(), MatchKind::DomainSuffix)},
          {"suffix", to_domain("a.example.com"), rule(1, RouteAction::direct(), MatchKind::DomainSuffix)},
          {"suffix is the name itself", to_domain("example.com"),
           rule(1, RouteAction::direct(), MatchKind::DomainSuffix)},
          {"no label boundary", to_domain("badexample.com"), fallback()},
          {"suffix before geosite", to_domain("x.video.example", 80),
           rule(3, RouteAction::block(), MatchKind::DomainSuffix)},
          {"geosite when suffix rule fails", to_domain("x.video.example", 443),
           rule(0, RouteAction::proxy("b"), MatchKind::Geosite)},
          {"geosite exact", to_domain("CDN.example.org"), rule(0, RouteAction::proxy("b"), MatchKind::Geosite)},
          {"address never meets domain rules", to_address("10.0.0.1", 80), fallback()},
      });
}

// Length decides before rule order: "sub.example.com" has 15 characters against 11 for
// "example.com", so rule 1 beats rule 0. Rules 2, 3 and 4 share one suffix and are tried in rule
// order. On port 443 rule 2 drops out and rule 3 wins, so rule 4 is not reached.
TEST(Evaluate, SuffixTieBreaks) {
  auto set = compile_ok(routing({
      RuleConfig{.match_domain_suffix = {"example.com"}, .action = direct()},
      RuleConfig{.match_domain_suffix = {"sub.example.com"}, .action = block()},
      RuleConfig{.match_domain_suffix = {"tie.net"}, .match_port = {80}, .action = block()},
      RuleConfig{.match_domain_suffix = {"tie.net"}, .action = proxy("a")},
      RuleConfig{.match_domain_suffix = {"tie.net"}, .action = proxy("b")},
  }));
  expect_all(set, {
                      {"longer suffix wins over earlier rule", to_domain("a.sub.example.com"),
                       rule(1, RouteAction::block(), MatchKind::DomainSuffix)},
                      {"shorter when longer does not match", to_domain("a.other.example.com"),
                       rule(0, RouteAction::direct(), MatchKind::DomainSuffix)},
                      {"equal length: earliest rule", to_domain("x.tie.net", 80),
                       rule(2, RouteAction::block(), MatchKind::DomainSuffix)},
                      {"equal length: next rule when conjunction fails", to_domain("x.tie.net", 443),
                       rule(3, RouteAction::proxy("a"), MatchKind::DomainSuffix)},
                  });
}

TEST(Evaluate, SuffixDotQuirks) {
  auto set = compile_ok(routing({
      RuleConfig{.match_domain_suffix = {".lead.com"}, .action = block()},
      RuleConfig{.match_domain_suffix = {"trail.com."}, .action = direct()},
      RuleConfig{.match_domain_suffix = {"plain.org"}, .action = proxy("b")},
      RuleConfig{.match_domain_exact = {"plain.org"}, .match_port = {1}, .action = block()},
  }));
  expect_all(set, {
                      {"leading dot: not the bare name", to_domain("lead.com"), fallback()},
                      {"leading dot: not a subdomain", to_domain("www.lead.com"), fallback()},
                      {"trailing dot suffix: subdomain", to_domain("www.trail.com"),
                       rule(1, RouteAction::direct(), MatchKind::DomainSuffix)},
                      {"trailing dot suffix: same text", to_domain("trail.com."),
                       rule(1, RouteAction::direct(), MatchKind::DomainSuffix)},
                      {"trailing dot suffix: longer than the name", to_domain("trail.com"), fallback()},
                      {"trailing dots on the name", to_domain("plain.org.."),
                       rule(2, RouteAction::proxy("b"), MatchKind::DomainSuffix)},
                      {"upper-case name", to_domain("WWW.PLAIN.ORG"),
                       rule(2, RouteAction::proxy("b"), MatchKind::DomainSuffix)},
                  });
}

// The default here is direct, so a wrongly applied block would show. The address has the right
// port, but the rule's domain condition is false for it, and so the port step cannot choose the
// rule either.
TEST(Evaluate, DomainConditionIsFalseForAddresses) {
  auto set = compile_ok(
      routing({RuleConfig{.match_domain_suffix = {"example.com"}, .match_port = {443}, .action = block()}}, direct()));
  expect_all(set, {
                      {"name, right port", to_domain("www.example.com", 443),
                       rule(0, RouteAction::block(), MatchKind::DomainSuffix)},
                      {"name, other port", to_domain("www.example.com", 80), fallback(RouteAction::direct())},
                      {"address, right port", to_address("10.0.0.1", 443), fallback(RouteAction::direct())},
                  });
}

TEST(Evaluate, OnlyTheLongestPrefixIsTried) {
  auto set = compile_ok(routing({
      RuleConfig{.match_cidr = {"10.0.0.0/8"}, .match_port = {443}, .action = direct()},
      RuleConfig{.match_cidr = {"10.1.0.0/16"}, .match_port = {80}, .action = block()},
      RuleConfig{.match_cidr = {"10.1.2.3/8"}, .action = proxy("b")},
      RuleConfig{.match_cidr = {"0.0.0.0/0"}, .match_port = {22}, .action = chain("a")},
      RuleConfig{.match_cidr = {"2001:db8::/32"}, .action = block()},
      RuleConfig{.match_cidr = {"::/0"}, .action = direct()},
  }));
  expect_all(
      set,
      {
          // 10.1.0.0/16 is longest; rule 1 fails its port, the /8 rules are not
          // tried in the prefix step, and the port step then finds rule 0.
          {"longest fails, port step", to_address("10.1.2.3", 443), rule(0, RouteAction::direct(), MatchKind::Port)},
          {"longest passes", to_address("10.1.2.3", 80), rule(1, RouteAction::block(), MatchKind::Cidr)},
          {"shared /8 entry in rule order", to_address("10.2.0.1", 443),
           rule(0, RouteAction::direct(), MatchKind::Cidr)},
          {"shared /8 entry, next rule", to_address("10.2.0.1", 8080),
           rule(2, RouteAction::proxy("b"), MatchKind::Cidr)},
          {"/0 catches the rest", to_address("192.0.2.1", 22), rule(3, RouteAction::chain("a"), MatchKind::Cidr)},
          {"/0 with failing port", to_address("192.0.2.1", 23), fallback()},
          {"v6 longest", to_address("2001:db8::1"), rule(4, RouteAction::block(), MatchKind::Cidr)},
          // IPv4-mapped addresses stay IPv6: the IPv4 table is never consulted.
          {"mapped address", to_address("::ffff:10.1.2.3", 80), rule(5, RouteAction::direct(), MatchKind::Cidr)},
      });
  auto v4_only = compile_ok(routing({RuleConfig{.match_cidr = {"0.0.0.0/0"}, .action = block()}}));
  EXPECT_EQ(v4_only.evaluate(to_address("::ffff:10.1.2.3")), fallback());
  // The reverse direction: a plain IPv4 address is not looked up under the mapped IPv6 prefix.
  auto v6_only = compile_ok(routing({RuleConfig{.match_cidr = {"::ffff:0:0/96"}, .action = block()}}));
  EXPECT_EQ(v6_only.evaluate(to_address("10.1.2.3")), fallback());
}

TEST(Evaluate, GeoIpComesAfterPrefixesAndBeforePorts) {
  auto set =
      compile_ok(routing({
                     RuleConfig{.match_port = {443}, .action = direct()},
                     RuleConfig{.match_port = {80}, .match_geoip = {"de"}, .action = block()},
                     RuleConfig{.match_geoip = {"FR", "De"}, .action = proxy("b")},
                     RuleConfig{.match_cidr = {"10.9.0.0/16"}, .action = chain("a")},
                     RuleConfig{.match_domain_suffix = {"example.com"}, .match_geoip = {"DE"}, .action = block()},
                 }),
                 {}, country_db());
  // In the last two cases port 80 is listed by rule 1, but its country condition is still unmet,
  // so the port step passes it over. The name also matches the suffix of rule 4, which fails on
  // its country in the same way.
  expect_all(
      set,
      {
          {"first GeoIP entry passes", to_address("10.0.0.1", 80), rule(1, RouteAction::block(), MatchKind::GeoIp)},
          {"first fails, next entry", to_address("10.0.0.1", 443), rule(2, RouteAction::proxy("b"), MatchKind::GeoIp)},
          {"database code written in lower case", to_address("10.1.0.1", 443),
           rule(2, RouteAction::proxy("b"), MatchKind::GeoIp)},
          {"prefix first", to_address("10.9.1.1", 443), rule(3, RouteAction::chain("a"), MatchKind::Cidr)},
          {"no code: port step", to_address("10.2.0.1", 443), rule(0, RouteAction::direct(), MatchKind::Port)},
          {"not in the database", to_address("11.0.0.1", 80), fallback()},
          {"a name has no country", to_domain("www.example.com", 80), fallback()},
      });
}

// The conditions of a rule must all hold. A name has no country and an address fails the domain
// condition, so this rule compiles but no query can satisfy it.
TEST(Evaluate, NameWithGeoIpConditionNeverPasses) {
  auto set = compile_ok(
      routing({RuleConfig{.match_domain_suffix = {"example.com"}, .match_geoip = {"DE"}, .action = block()}}), {},
      country_db());
  EXPECT_EQ(set.evaluate(to_domain("www.example.com")), fallback());
}

// Rule 0 is first for port 443 but also needs a process name, which the query lacks, so rule 1 is
// taken. The port repeated in rule 1 is accepted and does not change the result.
TEST(Evaluate, PortRulesInRuleOrderThenDefault) {
  auto set = compile_ok(routing(
      {
          RuleConfig{.match_port = {53, 443}, .match_process_name = {"dns.exe"}, .action = block()},
          RuleConfig{.match_port = {443, 443}, .action = direct()},
      },
      chain("b")));
  expect_all(set, {
                      {"process condition not met", to_domain("example.com", 443),
                       rule(1, RouteAction::direct(), MatchKind::Port)},
                      {"other port", to_address("10.0.0.1", 8443), fallback(RouteAction::chain("b"))},
                      {"DNS-style query", to_domain("example.com", 0), fallback(RouteAction::chain("b"))},
                  });
}

// Evaluating a shared const rule set must need no locking, including the regex match in the
// geosite set.
TEST(Evaluate, ManyThreadsAgreeWithOne) {
  std::vector<GeositeSet> sets;
  sets.push_back(geosite("g", "g.example\nregex:^ads\n"));
  auto set = compile_ok(routing({
                            RuleConfig{.match_domain_suffix = {"example.com"}, .match_port = {443}, .action = direct()},
                            RuleConfig{.match_geosite = {"g"}, .action = block()},
                            RuleConfig{.match_cidr = {"10.0.0.0/8"}, .action = proxy("b")},
                        }),
                        std::move(sets), country_db());
  // In order, the queries end in the suffix rule, the default because port 80 fails it, the
  // geosite regex, the geosite name, the prefix rule and the default.
  std::vector<RouteQuery> queries = {to_domain("a.example.com"), to_domain("a.example.com", 80), to_domain("ADS.net"),
                                     to_domain("x.g.example"),   to_address("10.1.1.1"),         to_address("::1")};
  std::vector<RuleMatch> expected;
  // The expected results are taken on one thread before the others start. From then on set,
  // queries and expected are only read.
  for (const auto& q : queries) expected.push_back(set.evaluate(q));

  std::vector<std::thread> threads;
  // The one object the threads write to, hence atomic. Mismatches are counted here and reported
  // once by the main thread.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads run 2000 rounds over six queries, 48000 evaluations in all.
      for (int round = 0; round < 2000; ++round)
        for (std::size_t i = 0; i < queries.size(); ++i)
          if (!(set.evaluate(queries[i]) == expected[i])) ++mismatches;
    });
  // The threads hold references to locals of this test, so they must be joined before the count is
  // read and before those locals are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vorn::routing
