#include <gtest/gtest.h>

#include "routing/rule_set.hpp"
#include "rule_test_support.hpp"

namespace vorn::routing {
namespace {

using namespace testing;
using Code = RoutingError::Code;

std::optional<GeoIpDatabase> country_db() {
  auto db = GeoIpDatabase::load(std::string(ROUTING_FIXTURE_DIR) + "/country-v4.mmdb");
  if (!db) ADD_FAILURE() << db.error();
  return std::move(db).value();
}

// One row of the table below. `what` names the case in the test output, and `message` must equal
// the whole error text, including the rule number or the offending value where one is quoted.
struct CompileCase {
  const char* what;
  RoutingConfig config;
  Code code;
  std::string message;
  // The default lets rows leave this out. Rows that set it to false test the errors for a missing
  // GeoIP database or a missing geosite list.
  bool with_sources = true;  // an "ads" geosite set and a GeoIP database
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CompileCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const CompileCase& c, std::ostream* os) { *os << c.what; }

class CompileErrors : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompileErrors, ReportTheFirstFailingCheck) {
  const auto& c = GetParam();
  std::vector<GeositeSet> sets;
  std::optional<GeoIpDatabase> db;
  if (c.with_sources) {
    // `ads` is the only tag that exists, so a row asking for `ADS` shows that tags are compared
    // with their case.
    sets.push_back(geosite("ads", "ads.example\n"));
    db = country_db();
  }
  auto compiled = RuleSet::compile(c.config, kUpstreams, std::move(sets), std::move(db));
  // A fatal check, because the lines after it read error(), which is meaningful only when
  // compilation failed.
  ASSERT_FALSE(compiled) << c.what;
  EXPECT_EQ(compiled.error().code, c.code) << c.what;
  EXPECT_EQ(compiled.error().message, c.message) << c.what;
}

// Has an action but nothing to match on, so compiling it gives EmptyRule unless the action itself
// is refused first.
RuleConfig empty_rule(ActionConfig a = direct()) { return RuleConfig{.action = std::move(a)}; }
// A small valid rule. Placed ahead of a faulty one, it shows that the message carries the index of
// the faulty rule and not always 0.
RuleConfig port_rule(std::uint16_t port, ActionConfig a = direct()) {
  return RuleConfig{.match_port = {port}, .action = std::move(a)};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, CompileErrors, ::testing::Values(
  // The default action is checked before any rule.
  CompileCase{"default kind", routing({empty_rule()}, {"Direct", std::nullopt}), Code::UnknownActionKind,
              "routing: unknown action kind `Direct`"},
  CompileCase{"default empty kind", routing({}, {"", std::nullopt}), Code::UnknownActionKind,
              "routing: unknown action kind ``"},
  CompileCase{"default proxy without upstream", routing({empty_rule()}, {"proxy", std::nullopt}), Code::MissingUpstream,
              "routing: proxy/chain action without `upstream`"},
  CompileCase{"default direct with upstream", routing({}, {"direct", "a"}), Code::UpstreamNotAllowed,
              "routing: `upstream` only applies to proxy/chain actions"},
  CompileCase{"default unknown upstream", routing({}, chain("A")), Code::UnknownUpstream,
              "routing: unknown upstream `A`"},
  // Per rule: action, then emptiness, then GeoIP without database, ...
  CompileCase{"rule action before emptiness", routing({port_rule(80), empty_rule({"block", "a"})}),
              Code::UpstreamNotAllowed, "routing: `upstream` only applies to proxy/chain actions"},
  CompileCase{"first rule empty", routing({empty_rule()}), Code::EmptyRule,
              "routing: rule #0 declares no match_* fields"},
  CompileCase{"second rule empty", routing({port_rule(80), empty_rule(proxy("b"))}), Code::EmptyRule,
              "routing: rule #1 declares no match_* fields"},
  CompileCase{"geoip without database before cidr",
              routing({RuleConfig{.match_cidr = {"bad"}, .match_geoip = {"DE"}, .action = direct()}}),
              Code::GeoipWithoutDb, "routing: match_geoip used but `geoip_db_path` is not set", false},
  CompileCase{"cidr over 32", routing({RuleConfig{.match_cidr = {"10.0.0.0/8", "10.0.0.0/33"}, .match_port = {0},
                                                  .action = direct()}}),
              Code::InvalidCidr, "routing: invalid CIDR `10.0.0.0/33`"},
  CompileCase{"cidr without prefix", routing({RuleConfig{.match_cidr = {"10.0.0.0"}, .action = direct()}}),
              Code::InvalidCidr, "routing: invalid CIDR `10.0.0.0`"},
  CompileCase{"cidr empty prefix", routing({RuleConfig{.match_cidr = {"10.0.0.0/"}, .action = direct()}}),
              Code::InvalidCidr, "routing: invalid CIDR `10.0.0.0/`"},
  CompileCase{"cidr v6 over 128", routing({RuleConfig{.match_cidr = {"::/129"}, .action = direct()}}),
              Code::InvalidCidr, "routing: invalid CIDR `::/129`"},
  CompileCase{"port 0 before geosite tag",
              routing({RuleConfig{.match_port = {443, 0}, .match_geosite = {"nope"}, .action = direct()}}),
              Code::InvalidPort, "routing: invalid port `0` (expected 1..65535)"},
  CompileCase{"unknown tag before country code",
              routing({RuleConfig{.match_geosite = {"ads", "ADS"}, .match_geoip = {"XYZ"}, .action = direct()}}),
              Code::UnknownGeositeTag, "routing: match_geosite references unknown tag `ADS`"},
  CompileCase{"tag without any geosite file", routing({RuleConfig{.match_geosite = {"ads"}, .action = direct()}}),
              Code::UnknownGeositeTag, "routing: match_geosite references unknown tag `ads`", false},
  CompileCase{"three letters", routing({RuleConfig{.match_geoip = {"de", "DEU"}, .action = direct()}}),
              Code::InvalidCountryCode, "routing: invalid ISO 3166-1 country code `DEU` (expected two letters)"},
  CompileCase{"one letter", routing({RuleConfig{.match_geoip = {"d"}, .action = direct()}}),
              Code::InvalidCountryCode, "routing: invalid ISO 3166-1 country code `d` (expected two letters)"},
  CompileCase{"digit", routing({RuleConfig{.match_geoip = {"D1"}, .action = direct()}}),
              Code::InvalidCountryCode, "routing: invalid ISO 3166-1 country code `D1` (expected two letters)"},
  CompileCase{"non-ASCII letter", routing({RuleConfig{.match_geoip = {"d\xc3\xa9"}, .action = direct()}}),
              Code::InvalidCountryCode, "routing: invalid ISO 3166-1 country code `d\xc3\xa9` (expected two letters)"},
  // A fastest group: known members, each once, and no single `upstream`.
  CompileCase{"fastest without members", routing({}, {"fastest", std::nullopt}), Code::BadFastestGroup,
              "routing: fastest action: `upstreams` lists no upstream"},
  CompileCase{"fastest with an unknown member", routing({}, {"fastest", std::nullopt, {"a", "Z"}}),
              Code::UnknownUpstream, "routing: unknown upstream `Z`"},
  CompileCase{"fastest with a member twice", routing({}, {"fastest", std::nullopt, {"a", "b", "a"}}),
              Code::BadFastestGroup, "routing: fastest action: upstream `a` listed twice"},
  CompileCase{"fastest with upstream", routing({}, {"fastest", "a", {"a", "b"}}), Code::UpstreamNotAllowed,
              "routing: `upstream` only applies to proxy/chain actions"},
  CompileCase{"proxy with upstreams", routing({port_rule(80, {"proxy", "a", {"b"}})}), Code::BadFastestGroup,
              "routing: fastest action: `upstreams` only applies to the fastest action"},
  // Rules are checked in order: an earlier rule's later check wins over a
  // later rule's first check.
  CompileCase{"rule order", routing({RuleConfig{.match_geoip = {"1"}, .action = direct()}, empty_rule({"x", {}})}),
              Code::InvalidCountryCode, "routing: invalid ISO 3166-1 country code `1` (expected two letters)"}
));
// clang-format on

TEST(CompileFastest, AGroupIsAnActionOfItsOwn) {
  auto compiled = RuleSet::compile(routing({port_rule(27015, {"fastest", std::nullopt, {"b", "a"}})}), kUpstreams, {},
                                   std::nullopt);
  ASSERT_TRUE(compiled);
  EXPECT_EQ((*compiled).rules()[0].action, RouteAction::fastest({"b", "a"}));
  EXPECT_EQ((*compiled).rules()[0].action.to_string(), "fastest(b,a)");
}

RoutingConfig strict(std::vector<RuleConfig> rules) {
  auto c = routing(std::move(rules));
  // Repeated values are errors only with this flag; the same kind of repeats compiles without it
  // further down.
  c.strict = true;
  return c;
}

TEST(CompileStrict, RepeatedValuesAreUnreachable) {
  struct Case {
    const char* what;
    RoutingConfig config;
    std::string message;
  };
  const Case cases[] = {
      {"exact in other case, other conditions differ",
       strict({RuleConfig{.match_domain_exact = {"Example.com"}, .action = direct()},
               RuleConfig{.match_domain_exact = {"EXAMPLE.COM"}, .match_port = {443}, .action = block()}}),
       "routing: rule #1 is unreachable: domain_exact `example.com` already claimed"},
      {"host bits do not make a network different",
       strict({RuleConfig{.match_cidr = {"10.1.0.0/8"}, .action = direct()},
               RuleConfig{.match_cidr = {"10.0.0.0/8"}, .action = block()}}),
       "routing: rule #1 is unreachable: CIDR `10.0.0.0/8` already claimed"},
      {"IPv6 network", strict({RuleConfig{.match_cidr = {"2001:db8::1/32", "2001:db8::/32"}, .action = direct()}}),
       "routing: rule #0 is unreachable: CIDR `2001:db8::/32` already claimed"},
      {"twice within one rule", strict({RuleConfig{.match_domain_suffix = {"a.com", "A.com"}, .action = direct()}}),
       "routing: rule #0 is unreachable: domain_suffix `a.com` already claimed"},
      // Exact domains are checked over all rules first, then networks, then
      // suffixes.
      {"exact pass first",
       strict({RuleConfig{.match_domain_suffix = {"s.com", "s.com"},
                          .match_cidr = {"1.0.0.0/8", "1.0.0.0/8"},
                          .action = direct()},
               port_rule(80), RuleConfig{.match_domain_exact = {"e.com", "e.com"}, .action = direct()}}),
       "routing: rule #2 is unreachable: domain_exact `e.com` already claimed"},
      {"network pass second",
       strict({RuleConfig{.match_domain_suffix = {"s.com", "s.com"}, .action = direct()},
               RuleConfig{.match_cidr = {"1.0.0.0/8", "1.2.0.0/8"}, .action = direct()}}),
       "routing: rule #1 is unreachable: CIDR `1.0.0.0/8` already claimed"},
  };
  for (const auto& c : cases) {
    // No geosite sets or database are passed, since none of these rules refers to them.
    auto compiled = RuleSet::compile(c.config, kUpstreams, {}, std::nullopt);
    ASSERT_FALSE(compiled) << c.what;
    EXPECT_EQ(compiled.error().code, Code::Unreachable) << c.what;
    EXPECT_EQ(compiled.error().message, c.message) << c.what;
  }
}

TEST(CompileStrict, RuleChecksComeBeforeTheStrictPasses) {
  // Rule 0 repeats `e.com` and rule 1 is empty. EmptyRule is expected, so the search for repeats
  // must not start until the checks on the individual rules have gone through.
  auto c = strict({RuleConfig{.match_domain_exact = {"e.com", "e.com"}, .action = direct()}, empty_rule()});
  auto compiled = RuleSet::compile(c, kUpstreams, {}, std::nullopt);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().code, Code::EmptyRule);
}

TEST(CompileStrict, OffAcceptsRepeatsAndDistinctValuesPass) {
  // The second rule repeats a value of each of the three kinds that strict mode checks, under a
  // different action, so acceptance here depends on the flag being off for all three.
  std::vector<RuleConfig> rules = {RuleConfig{.match_domain_exact = {"e.com"},
                                              .match_domain_suffix = {"s.com"},
                                              .match_cidr = {"10.0.0.0/8"},
                                              .action = direct()},
                                   RuleConfig{.match_domain_exact = {"e.com"},
                                              .match_domain_suffix = {"s.com"},
                                              .match_cidr = {"10.0.0.0/8"},
                                              .action = block()}};
  EXPECT_TRUE(RuleSet::compile(routing(rules), kUpstreams, {}, std::nullopt));
  // Same text in different kinds, and nested networks, are not repeats.
  auto distinct = strict({RuleConfig{.match_domain_exact = {"e.com"},
                                     .match_domain_suffix = {"e.com"},
                                     .match_cidr = {"10.0.0.0/8", "10.0.0.0/9", "::/0", "0.0.0.0/0"},
                                     .action = direct()}});
  EXPECT_TRUE(RuleSet::compile(distinct, kUpstreams, {}, std::nullopt));
}

TEST(Compile, KeepsRulesNormalisedAndInOrder) {
  std::vector<GeositeSet> sets;
  // The sets are given in the opposite order to the rule's tags, `ads` then `cn`. The expected
  // indexes {1, 0} thus follow the rule's order while pointing into this list.
  sets.push_back(geosite("cn", "cn\n"));
  sets.push_back(geosite("ads", "ads.example\n"));
  auto compiled = RuleSet::compile(routing({RuleConfig{.match_domain_exact = {"WWW.Example.COM."},
                                                       .match_domain_suffix = {" Spaced.COM"},
                                                       .match_cidr = {"10.1.2.3/8"},
                                                       .match_port = {443},
                                                       .match_process_name = {"Game.EXE"},
                                                       .match_geosite = {"ads", "cn"},
                                                       .match_geoip = {"de"},
                                                       .action = chain("b")},
                                            port_rule(80)},
                                           {"block", std::nullopt}),
                                   kUpstreams, std::move(sets), country_db());
  ASSERT_TRUE(compiled) << compiled.error().message;
  EXPECT_EQ(compiled->default_action().to_string(), "block");
  // Fatal, because the checks below index both rules directly.
  ASSERT_EQ(compiled->rules().size(), 2u);
  const CompiledRule& r = compiled->rules()[0];
  EXPECT_EQ(r.action.to_string(), "chain(b)");
  // The kinds are listed in one fixed order, whatever fields a rule fills. It is not the order of
  // evaluation, where the linear reference tries process names first.
  EXPECT_EQ(r.conditions,
            (std::vector<MatchKind>{MatchKind::DomainExact, MatchKind::DomainSuffix, MatchKind::Cidr, MatchKind::Port,
                                    MatchKind::ProcessName, MatchKind::Geosite, MatchKind::GeoIp}));
  // Domains are lower-cased and otherwise left alone: the trailing dot stays here, and so does the
  // leading space of the suffix on the next line.
  EXPECT_EQ(r.domain_exact, std::vector<std::string>{"www.example.com."});
  EXPECT_EQ(r.domain_suffix, std::vector<std::string>{" spaced.com"});
  EXPECT_EQ(r.networks.at(0).to_string(), "10.0.0.0/8");
  // The process name keeps its case, unlike domains and country codes, so any case folding has to
  // happen when a query is compared.
  EXPECT_EQ(r.process_names, std::vector<std::string>{"Game.EXE"});
  EXPECT_EQ(r.geosite_sets, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(r.country_codes, std::vector<std::string>{"DE"});
  EXPECT_TRUE(compiled->has_process_rules());
  // A single kind leaves the condition list empty.
  EXPECT_TRUE(compiled->rules()[1].conditions.empty());
  // The index is the rule's position in the configuration, the same number that error messages
  // print after `rule #`.
  EXPECT_EQ(compiled->rules()[1].index, 1u);
}

// The upstream appears in parentheses for proxy and chain; direct and block have none and print
// the bare kind.
TEST(RouteActionDisplay, NamesKindAndUpstream) {
  EXPECT_EQ(RouteAction::direct().to_string(), "direct");
  EXPECT_EQ(RouteAction::block().to_string(), "block");
  EXPECT_EQ(RouteAction::proxy("eu-1").to_string(), "proxy(eu-1)");
  EXPECT_EQ(RouteAction::chain("eu-2").to_string(), "chain(eu-2)");
}

}  // namespace
}  // namespace vorn::routing
