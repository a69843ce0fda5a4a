// The indexed rule set against the plain linear evaluation, on random rule
// sets and queries drawn from a small alphabet so that suffixes collide,
// nest, carry leading and trailing dots and differ only in letter case.
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "linear_rule_set.hpp"
#include "routing/domain_text.hpp"
#include "routing/rule_set.hpp"
#include "rule_test_support.hpp"

namespace vorn::routing {
namespace {

using namespace testing;

// Every draw goes through one engine, so the order of calls decides the data: an added or removed
// draw changes all later rules and queries of that seed. The standard fixes what mt19937 produces
// but not what the distributions make of it, so another standard library may build other cases
// from the same seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // n must be at least 1, since n - 1 would wrap round for 0. The result lies in 0 to n - 1.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // The reference points into v. Callers that pass a temporary vector copy the element within the
  // same expression, before the temporary is destroyed.
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  // Names such as "a.com", "X.ab.com..", ".b.a", "a..com" or "".
  std::string name() {
    // The empty label gives doubled dots inside a name, or an extra dot at its start or end. "A"
    // and "Com" differ from "a" and "com" only in case.
    static const std::vector<std::string> labels = {"a", "b", "ab", "com", "x", "", "A", "Com"};
    if (chance(0.03)) return pick(std::vector<std::string>{"", ".", "..", "com", "a"});
    std::string out = chance(0.1) ? "." : "";
    std::size_t count = 1 + below(4);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += '.';
      out += pick(labels);
    }
    // One to three dots are added, on top of one that an empty last label may have left.
    if (chance(0.25)) out.append(1 + below(3), '.');
    return out;
  }

  // Gives between 1 and max names. They are drawn independently, so one rule can hold duplicates
  // or an empty name.
  std::vector<std::string> names(std::size_t max) {
    std::vector<std::string> out(1 + below(max));
    for (auto& n : out) n = name();
    return out;
  }

  std::string geosite_content() {
    std::string out;
    // Zero to seven lines, so a set can also be empty.
    std::size_t lines = below(8);
    for (std::size_t i = 0; i < lines; ++i) {
      switch (below(5)) {
        case 0: out += "exact:" + name(); break;
        case 1: out += "suffix: " + name(); break;
        case 2: out += chance(0.5) ? "regex:^ab\\." : "regex:x$"; break;
        case 3: out += "# " + name(); break;
        default: out += name(); break;
      }
      // The ending is drawn for each line, so one content can mix CRLF and LF.
      out += chance(0.3) ? "\r\n" : "\n";
    }
    return out;
  }

  // Each condition is drawn on its own, so a rule may combine several. GeoIP conditions appear
  // only with with_geoip, because compiling such a rule without a database is an error.
  RuleConfig rule(bool with_geoip) {
    static const std::vector<std::string> networks = {"10.0.0.0/8", "10.1.0.0/16",   "10.1.2.3/32", "0.0.0.0/0",
                                                      "::/0",       "::ffff:0:0/96", "10.2.0.0/15"};
    RuleConfig r;
    if (chance(0.25)) r.match_domain_exact = names(2);
    if (chance(0.6)) r.match_domain_suffix = names(3);
    if (chance(0.15)) r.match_cidr = {pick(networks)};
    if (chance(0.3)) r.match_port = chance(0.5) ? std::vector<std::uint16_t>{443} : std::vector<std::uint16_t>{80, 53};
    if (chance(0.15)) r.match_process_name = {chance(0.5) ? "A.exe" : "b.exe"};
    if (chance(0.2)) r.match_geosite = {chance(0.5) ? "g0" : "g1"};
    if (with_geoip && chance(0.15)) r.match_geoip = {pick(std::vector<std::string>{"DE", "fr", "CA", "us"})};
    bool empty = r.match_domain_exact.empty() && r.match_domain_suffix.empty() && r.match_cidr.empty() &&
                 r.match_port.empty() && r.match_process_name.empty() && r.match_geosite.empty() &&
                 r.match_geoip.empty();
    // With no condition drawn, one or two suffixes are put in, so each rule returned has at least
    // one.
    if (empty) r.match_domain_suffix = names(2);
    r.action = pick(std::vector<ActionConfig>{direct(), block(), proxy("a"), chain("b")});
    return r;
  }

  RouteQuery query() {
    static const std::vector<std::string> addresses = {"10.0.0.1", "10.1.2.3", "10.2.0.1", "10.3.0.9",
                                                       "10.4.1.1", "11.1.1.1", "::1",      "::ffff:10.1.2.3"};
    // Port 0 is in no port list that rule() draws.
    std::uint16_t port = pick(std::vector<std::uint16_t>{80, 443, 53, 0});
    std::optional<std::string> process;
    // "a.EXE" can meet the rule name "A.exe" only when case is ignored, and "c.exe" is named by no
    // rule.
    if (chance(0.2)) process = chance(0.5) ? "a.EXE" : "c.exe";
    if (chance(0.25)) return to_address(pick(addresses).c_str(), port, process);
    return to_domain(name(), port, process);
  }

 private:
  std::mt19937 rng_;
};

// Results are compared as this text, so it must carry the rule index, the action and the kind. A
// field left out here would no longer be checked by the tests.
std::string describe(const RuleMatch& m) {
  std::ostringstream out;
  out << (m.rule_index ? "rule #" + std::to_string(*m.rule_index) : std::string("default")) << " "
      << m.action.to_string() << " kind " << static_cast<int>(m.kind);
  return out.str();
}

// The last branch dereferences the IPv6 pointer without a test, so a target must be a name, an
// IPv4 or an IPv6 address.
std::string describe(const RouteQuery& q) {
  std::ostringstream out;
  if (const auto* d = q.target.as_domain()) out << "name '" << *d << "'";
  else if (const auto* v4 = q.target.as_ipv4()) out << v4->to_string();
  else out << q.target.as_ipv6()->to_string();
  out << " port " << q.port << " process " << q.process_name.value_or("-");
  return out.str();
}

TEST(Differential, IndexedEvaluationEqualsTheLinearDefinition) {
  // This database serves the linear side through a pointer and must outlive each round.
  // RuleSet::compile takes its database by move, so rounds with GeoIP load another one.
  auto db = GeoIpDatabase::load(std::string(ROUTING_FIXTURE_DIR) + "/country-v4.mmdb");
  ASSERT_TRUE(db) << db.error();
  Generator gen(20261213);
  std::size_t evaluated = 0, suffix_hits = 0;
  for (int round = 0; round < 400; ++round) {
    bool with_geoip = round % 2 == 0;
    std::vector<GeositeSet> sets;
    sets.push_back(geosite("g0", gen.geosite_content()));
    sets.push_back(geosite("g1", gen.geosite_content()));
    RoutingConfig config = routing({});
    std::size_t rules = 1 + gen.below(25);
    for (std::size_t i = 0; i < rules; ++i) config.rules.push_back(gen.rule(with_geoip));

    LinearRuleSet linear(config, kUpstreams, sets, with_geoip ? &*db : nullptr);
    std::optional<GeoIpDatabase> own_db;
    if (with_geoip)
      own_db = std::move(GeoIpDatabase::load(std::string(ROUTING_FIXTURE_DIR) + "/country-v4.mmdb")).value();
    auto compiled = RuleSet::compile(config, kUpstreams, std::move(sets), std::move(own_db));
    ASSERT_TRUE(compiled) << compiled.error().message;
    // The linear side reads the sets the rule set now owns.
    linear = LinearRuleSet(config, kUpstreams, compiled->geosite_sets(), with_geoip ? &*db : nullptr);

    for (int i = 0; i < 150; ++i) {
      RouteQuery q = gen.query();
      RuleMatch fast = compiled->evaluate(q);
      RuleMatch plain = linear.evaluate(q);
      ++evaluated;
      if (fast.kind == MatchKind::DomainSuffix) ++suffix_hits;
      ASSERT_EQ(describe(fast), describe(plain)) << "round " << round << ", " << describe(q);
    }
  }
  // The generator must actually exercise the suffix step.
  EXPECT_GT(suffix_hits, evaluated / 10);
}

// Names with more labels than the evaluation keeps on its stack.
TEST(Differential, ManyLabelsAgreeWithTheLinearDefinition) {
  Generator gen(3);
  RoutingConfig config = routing({});
  std::string suffix = "a";
  // The suffixes grow by one label each time, from "a" to "A.a" to "a.A.a", up to 60 labels. Each
  // is listed with and without a trailing dot. Ports run through 1 to 7, so neighbouring depths
  // ask for different ports.
  for (int depth = 0; depth < 60; ++depth) {
    RuleConfig r;
    r.match_domain_suffix = {suffix, suffix + "."};
    r.match_port = {static_cast<std::uint16_t>(1 + depth % 7)};
    r.action = depth % 2 ? direct() : block();
    config.rules.push_back(r);
    suffix = (depth % 3 ? "a." : "A.") + suffix;
  }
  auto compiled = RuleSet::compile(config, kUpstreams, {}, std::nullopt);
  ASSERT_TRUE(compiled) << compiled.error().message;
  LinearRuleSet linear(config, kUpstreams, {}, nullptr);
  for (int i = 0; i < 300; ++i) {
    std::string name = "a";
    // A name has 1 to 80 labels, so it can be longer than the longest suffix. A "b" label stops
    // any suffix that would reach as far left as that label.
    std::size_t labels = gen.below(80);
    for (std::size_t l = 0; l < labels; ++l) name = (gen.chance(0.1) ? "b." : "a.") + name;
    if (gen.chance(0.3)) name += "..";
    // Ports 0 and 8 satisfy none of the rules.
    auto q = to_domain(name, static_cast<std::uint16_t>(gen.below(9)));
    ASSERT_EQ(describe(compiled->evaluate(q)), describe(linear.evaluate(q))) << describe(q);
  }
}

TEST(Differential, GeositeMatchEqualsTheLinearDefinition) {
  Generator gen(7);
  for (int round = 0; round < 300; ++round) {
    auto set = geosite("g", gen.geosite_content());
    for (int i = 0; i < 100; ++i) {
      // The set is asked directly here, not through evaluate, which accepts names in any case, so
      // the name is lowercased first.
      std::string name = ascii_lowercase(gen.name());
      ASSERT_EQ(set.matches(name), linear_geosite_matches(set, name)) << "round " << round << ", name '" << name << "'";
    }
  }
}

TEST(Differential, SuffixMatchEqualsTheLinearDefinition) {
  Generator gen(11);
  for (int i = 0; i < 20000; ++i) {
    // Both sides are lowercased, which leaves only dots and label boundaries to differ on.
    std::string name = ascii_lowercase(gen.name()), suffix = ascii_lowercase(gen.name());
    ASSERT_EQ(rule_suffix_matches(name, suffix), linear_suffix_matches(name, suffix)) << name << " / " << suffix;
  }
}

}  // namespace
}  // namespace vorn::routing
