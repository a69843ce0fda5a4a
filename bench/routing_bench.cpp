// Rule evaluation cost: the indexed RuleSet next to the plain linear
// evaluation, for names under 10 / 1 000 / 100 000 suffix rules, for an
// address under the same rule sets, and for a 100 000-entry geosite set.
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "linear_rule_set.hpp"
#include "routing/rule_set.hpp"

namespace vorn::routing {
namespace {

const std::vector<std::string> kUpstreams = {"eu"};

// linear is declared last and so destroyed first; geosite_fixture() builds it from the sets held
// by indexed.
struct Fixture {
  std::unique_ptr<RuleSet> indexed;
  std::unique_ptr<testing::LinearRuleSet> linear;
};

// Rule i matches a suffix of its own: i = 500 gives svc500.example15.com, as 500 % 97 is 15. Odd
// rules go direct and even ones block, while the default is proxy, so a match never has the
// default's action.
RoutingConfig suffix_rules(std::size_t count) {
  RoutingConfig config;
  config.default_action = {"proxy", "eu"};
  for (std::size_t i = 0; i < count; ++i) {
    RuleConfig r;
    r.match_domain_suffix = {"svc" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com"};
    r.action = i % 2 ? ActionConfig{"direct", std::nullopt} : ActionConfig{"block", std::nullopt};
    config.rules.push_back(std::move(r));
  }
  return config;
}

// Builds both rule sets on the first call for a count and keeps them, because the library may
// enter a benchmark function several times while it settles on an iteration count. References into
// a std::map stay valid when other counts are added later.
const Fixture& suffix_fixture(std::size_t count) {
  static std::map<std::size_t, Fixture> cache;
  auto& f = cache[count];
  if (!f.indexed) {
    auto config = suffix_rules(count);
    f.indexed = std::make_unique<RuleSet>(RuleSet::compile(config, kUpstreams, {}, std::nullopt).value());
    f.linear = std::make_unique<testing::LinearRuleSet>(config, kUpstreams, std::span<const GeositeSet>{}, nullptr);
  }
  return f;
}

const Fixture& geosite_fixture() {
  static Fixture f;
  static std::vector<GeositeSet> kept;
  if (!f.indexed) {
    std::string content;
    // Entries run from host0.cdn0.net to host99999.cdn152.net, spread over 313 parent domains.
    for (std::size_t i = 0; i < 100000; ++i)
      content += "host" + std::to_string(i) + ".cdn" + std::to_string(i % 313) + ".net\n";
    std::vector<GeositeSet> sets;
    sets.push_back(std::move(parse_geosite("big", "big.txt", content)).value());
    RoutingConfig config;
    config.default_action = {"direct", std::nullopt};
    RuleConfig r;
    r.match_geosite = {"big"};
    r.action = {"proxy", "eu"};
    config.rules.push_back(r);
    f.indexed = std::make_unique<RuleSet>(RuleSet::compile(config, kUpstreams, std::move(sets), std::nullopt).value());
    // The sets were moved into the indexed rule set just above, so the linear one must be built
    // after it and take them from there.
    f.linear = std::make_unique<testing::LinearRuleSet>(config, kUpstreams, f.indexed->geosite_sets(), nullptr);
  }
  return f;
}

RouteQuery name_query(std::string name) { return {base::Destination::domain(std::move(name)), 443, std::nullopt}; }

// A name under a rule in the middle of the list, and one under none.
RouteQuery hit_for(std::size_t count) {
  // For 1000 rules this is rule 500 and the name api.v2.svc500.example15.com. The two extra labels
  // mean the rule has to match as a suffix, not as the whole name. The 97 must stay the same as in
  // suffix_rules().
  std::size_t i = count / 2;
  return name_query("api.v2.svc" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com");
}
const RouteQuery kMiss = name_query("www.nothing-here.example.org");
const RouteQuery kAddress = {base::Destination::ipv4(asio::ip::make_address_v4("203.0.113.7")), 443, std::nullopt};

// Checks once that both evaluations agree and that the query lands where
// the benchmark claims, then times one of them.
void run(benchmark::State& state, const Fixture& f, const RouteQuery& q, bool indexed, bool expect_hit) {
  RuleMatch a = f.indexed->evaluate(q), b = f.linear->evaluate(q);
  // A query under no rule gives MatchKind::Default, so the left side is false and must meet
  // expect_hit = false. Stopping here keeps a wrong query from producing a plausible timing.
  if (!(a == b) || (a.kind != MatchKind::Default) != expect_hit) {
    state.SkipWithError("query does not match as intended");
    return;
  }
  // The choice is made outside the loops so that the branch is not part of the timed work.
  if (indexed) {
    for (auto _ : state) benchmark::DoNotOptimize(f.indexed->evaluate(q));
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(f.linear->evaluate(q));
  }
}

std::size_t size_arg(const benchmark::State& s) { return static_cast<std::size_t>(s.range(0)); }

void BM_NameHit_Indexed(benchmark::State& s) { run(s, suffix_fixture(size_arg(s)), hit_for(size_arg(s)), true, true); }
void BM_NameHit_Linear(benchmark::State& s) { run(s, suffix_fixture(size_arg(s)), hit_for(size_arg(s)), false, true); }
void BM_NameMiss_Indexed(benchmark::State& s) { run(s, suffix_fixture(size_arg(s)), kMiss, true, false); }
void BM_NameMiss_Linear(benchmark::State& s) { run(s, suffix_fixture(size_arg(s)), kMiss, false, false); }
void BM_Address_Indexed(benchmark::State& s) { run(s, suffix_fixture(size_arg(s)), kAddress, true, false); }
void BM_Address_Linear(benchmark::State& s) { run(s, suffix_fixture(size_arg(s)), kAddress, false, false); }

// 50000 % 313 is 233, so the first name lies below a listed entry. Remainders end at 312, so no
// entry is under cdn999 and the second name misses while differing only in that label.
const RouteQuery kGeoHit = name_query("img.host50000.cdn233.net");
const RouteQuery kGeoMiss = name_query("img.host50000.cdn999.net");

// The argument, 1 or 0, both picks the query and serves as expect_hit.
void BM_Geosite100k_Indexed(benchmark::State& s) {
  run(s, geosite_fixture(), s.range(0) ? kGeoHit : kGeoMiss, true, s.range(0));
}
void BM_Geosite100k_Linear(benchmark::State& s) {
  run(s, geosite_fixture(), s.range(0) ? kGeoHit : kGeoMiss, false, s.range(0));
}

// Pasted after BENCHMARK(...), this chains three Arg calls onto the registration; size_arg() reads
// the value back as the rule count.
#define SIZES ->Arg(10)->Arg(1000)->Arg(100000)
BENCHMARK(BM_NameHit_Indexed) SIZES;
BENCHMARK(BM_NameHit_Linear) SIZES;
BENCHMARK(BM_NameMiss_Indexed) SIZES;
BENCHMARK(BM_NameMiss_Linear) SIZES;
BENCHMARK(BM_Address_Indexed) SIZES;
BENCHMARK(BM_Address_Linear) SIZES;
BENCHMARK(BM_Geosite100k_Indexed)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_Geosite100k_Linear)->ArgName("hit")->Arg(1)->Arg(0);

}  // namespace
}  // namespace vorn::routing
