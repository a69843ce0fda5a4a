#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "client/config/config_load.hpp"
#include "client/config/config_validate.hpp"
#include "client/route/route_decision.hpp"
#include "env_var.hpp"
#include "routing/rule_sources.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

class Pools : public HealthDirectory {
 public:
  explicit Pools(base::Clock& clock) : a(clock), b(clock) {}
  UpstreamHealth* health_for(const std::string& id) override {
    if (id == "a") return &a;
    if (id == "b") return &b;
    return nullptr;
  }
  std::string choose_fastest(const std::vector<std::string>& members) override {
    asked = members;
    return choice.empty() ? members.front() : choice;
  }
  UpstreamHealth a, b;
  std::string choice;  // what the fastest group picks; empty: the first member
  std::vector<std::string> asked;
};

ClientConfig config_with(const std::string& extra_top) {
  auto parsed = parse_config_text(extra_top +
                                  "default_upstream = \"a\"\n"
                                  "[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:1\"\nsni = \"s\"\nuuid = \"u\"\n"
                                  "[[upstreams]]\nid = \"b\"\nserver = \"127.0.0.1:2\"\nsni = \"s\"\nuuid = \"u\"\n"
                                  "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"a\" }\n"
                                  "[[routing.rules]]\nmatch_cidr = [\"10.0.0.0/8\", \"2001:db8::/32\"]\n"
                                  "action = { kind = \"direct\" }\n"
                                  "[[routing.rules]]\nmatch_domain_suffix = [\"ads.example\"]\n"
                                  "action = { kind = \"block\" }\n"
                                  "[[routing.rules]]\nmatch_domain_exact = [\"x.example\"]\n"
                                  "action = { kind = \"chain\", upstream = \"x\" }\n"
                                  "[[routing.rules]]\nmatch_port = [27015]\n"
                                  "action = { kind = \"fastest\", upstreams = [\"a\", \"b\"] }\n");
  auto validated = validate_config(std::move(parsed).value(), [](std::string_view) {});
  return std::move(validated).value();
}

struct Decision {
  RouteOutcome outcome;
  std::string log;
};

class RouteDecisionTest : public testing::Test {
 protected:
  void SetUp() override { vorn::test::unset_env("VORN_VERBOSE_ROUTES"); }
  void TearDown() override { vorn::test::unset_env("VORN_VERBOSE_ROUTES"); }

  void use(ClientConfig c) {
    config = std::move(c);
    // Compiled against one more upstream than configured, as if the two had
    // drifted apart, to reach the unknown-upstream guard.
    auto ids = config.upstream_ids();
    ids.push_back("x");
    rules = std::move(routing::compile_rule_set(*config.routing, ids)).value();
  }

  Decision decide(base::Destination target, std::uint16_t port, bool pinned = false) {
    testing::internal::CaptureStderr();
    auto outcome = decide_route(*rules, config, &pools, RouteRequest{std::move(target), port, std::nullopt, pinned});
    return {outcome, testing::internal::GetCapturedStderr()};
  }

  base::ManualClock clock;
  Pools pools{clock};
  ClientConfig config;
  std::shared_ptr<const routing::RuleSet> rules;
};

TEST_F(RouteDecisionTest, FastestTakesTheGroupsChoiceThroughTheUsualHealthCheck) {
  use(config_with("fallback_upstream = \"a\"\n"));
  const auto game = base::Destination::ipv4(asio::ip::make_address_v4("198.51.100.7"));
  EXPECT_EQ(decide(game, 27015).outcome, RouteOutcome::tunnel("a"));
  EXPECT_EQ(pools.asked, (std::vector<std::string>{"a", "b"}));
  pools.choice = "b";
  EXPECT_EQ(decide(game, 27015).outcome, RouteOutcome::tunnel("b"));
  // The choice is a tunnel like any other: a breaker open under it falls back.
  for (int i = 0; i < 3; ++i) pools.b.record_failure();
  auto d = decide(game, 27015);
  EXPECT_EQ(d.outcome, RouteOutcome::tunnel("a"));
  EXPECT_NE(d.log.find("tunnel(b) [DEGRADED]"), std::string::npos) << d.log;
  // Without pools, the first member.
  testing::internal::CaptureStderr();
  EXPECT_EQ(decide_route(*rules, config, nullptr, RouteRequest{game, 27015, std::nullopt, false}),
            RouteOutcome::tunnel("a"));
  testing::internal::GetCapturedStderr();
}

TEST_F(RouteDecisionTest, DirectBlockAndQuietTunnelLines) {
  use(config_with("fallback_upstream = \"b\"\n"));
  auto d = decide(base::Destination::ipv4(asio::ip::make_address_v4("10.1.2.3")), 80);
  EXPECT_EQ(d.outcome, RouteOutcome::direct());
  EXPECT_EQ(d.log, "route 10.1.2.3:80 -> direct\n");
  d = decide(base::Destination::ipv6(asio::ip::make_address_v6("2001:db8::1")), 443);
  EXPECT_EQ(d.log, "route [2001:db8::1]:443 -> direct\n");
  d = decide(base::Destination::domain("Tracker.ADS.example"), 443);
  EXPECT_EQ(d.outcome, RouteOutcome::block());
  EXPECT_EQ(d.log, "route Tracker.ADS.example:443 -> block\n") << "the destination is shown as written";

  d = decide(base::Destination::domain("game.example"), 443);
  EXPECT_EQ(d.outcome, RouteOutcome::tunnel("a"));
  EXPECT_EQ(d.log, "") << "healthy tunnel lines are quiet by default";
  vorn::test::set_env("VORN_VERBOSE_ROUTES", "False");
  EXPECT_EQ(decide(base::Destination::domain("game.example"), 443).log, "route game.example:443 -> tunnel(a)\n");
}

TEST_F(RouteDecisionTest, DegradedUpstreamFallsBackUnlessPinned) {
  use(config_with("fallback_upstream = \"b\"\n"));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) pools.a.record_failure();
  testing::internal::GetCapturedStderr();

  auto d = decide(base::Destination::domain("game.example"), 443);
  EXPECT_EQ(d.outcome, RouteOutcome::tunnel("b"));
  EXPECT_EQ(d.log, "route game.example:443 -> tunnel(a) [DEGRADED] \u2192 fallback tunnel(b)\n");

  vorn::test::set_env("VORN_VERBOSE_ROUTES", "1");
  d = decide(base::Destination::domain("game.example"), 443, /*pinned=*/true);
  EXPECT_EQ(d.outcome, RouteOutcome::tunnel("a"));
  EXPECT_EQ(d.log, "route game.example:443 -> tunnel(a) [PINNED, degraded, fallback suppressed]\n");

  clock.advance(30s);
  d = decide(base::Destination::domain("game.example"), 443);
  EXPECT_EQ(d.outcome, RouteOutcome::tunnel("a")) << "the interval is over";
  EXPECT_EQ(d.log, "route game.example:443 -> tunnel(a)\n");
  EXPECT_EQ(pools.a.snapshot().consecutive_failures, 0u);
}

TEST_F(RouteDecisionTest, DegradedWithoutFallbackAndUnknownUpstream) {
  use(config_with(""));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) pools.a.record_failure();
  testing::internal::GetCapturedStderr();
  vorn::test::set_env("VORN_VERBOSE_ROUTES", "1");
  auto d = decide(base::Destination::domain("game.example"), 443);
  EXPECT_EQ(d.outcome, RouteOutcome::tunnel("a"));
  EXPECT_EQ(d.log, "route game.example:443 -> tunnel(a) [DEGRADED, no fallback configured]\n");

  vorn::test::unset_env("VORN_VERBOSE_ROUTES");
  clock.advance(31s);
  d = decide(base::Destination::domain("x.example"), 80);
  EXPECT_EQ(d.outcome, RouteOutcome::tunnel("a"));
  EXPECT_EQ(d.log, "warn: rule referenced unknown upstream `x`; using default `a`\n");
}

}  // namespace
}  // namespace vorn::client
