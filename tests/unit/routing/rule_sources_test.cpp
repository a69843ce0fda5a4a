/*
 * Runs the path from a configuration that names files on disk to a compiled rule set: geosite
 * lists are loaded first, then the GeoIP database, then the rules are compiled. One test follows a
 * successful load through to evaluation, one checks the code and full text of each load error, and
 * one compiles the default configuration, which needs no files. Files the tests write live in a
 * scratch directory that must exist until compiling is done.
 */
#include "routing/rule_sources.hpp"

#include <gtest/gtest.h>

#include "rule_test_support.hpp"
#include "temp_dir.hpp"

namespace vorn::routing {
namespace {

using namespace testing;
using Code = RoutingError::Code;

const std::string kV6 = std::string(ROUTING_FIXTURE_DIR) + "/country-v6.mmdb";

TEST(CompileRuleSet, LoadsSourcesThenCompiles) {
  vorn::test::TempDir dir;
  auto config = routing({
      RuleConfig{.match_geosite = {"streaming"}, .action = proxy("b")},
      RuleConfig{.match_geoip = {"nl"}, .action = direct()},
  });
  // The rule refers to the set as "streaming", which is the file name without its directory and
  // extension.
  config.geosite_files = {dir.write("lists/streaming.txt", "video.example\n")};
  config.geoip_db_path = kV6;

  auto rules = compile_rule_set(config, kUpstreams);
  ASSERT_TRUE(rules) << rules.error().message;
  // The result holds a pointer to the rule set, so this reference is valid only while rules lives.
  const RuleSet& set = **rules;
  ASSERT_EQ(set.geosite_sets().size(), 1u);
  EXPECT_NE(set.geoip(), nullptr);
  EXPECT_EQ(set.evaluate(to_domain("www.Video.example")), (RuleMatch{0, RouteAction::proxy("b"), MatchKind::Geosite}));
  EXPECT_EQ(set.evaluate(to_address("10.20.30.40")), (RuleMatch{1, RouteAction::direct(), MatchKind::GeoIp}));
  EXPECT_EQ(set.evaluate(to_address("192.0.2.1")),
            (RuleMatch{std::nullopt, RouteAction::proxy("a"), MatchKind::Default}));
}

TEST(CompileRuleSet, LoadFailuresBecomeRoutingErrors) {
  vorn::test::TempDir dir;
  // This path is only named and no file is written there, so opening it fails.
  auto missing = dir.path("missing.txt");
  auto text = dir.write("countries.mmdb", "not a database");
  struct Case {
    const char* what;
    std::vector<std::string> geosite_files;
    std::optional<std::string> geoip;
    Code code;
    std::string message;
  };
  // Messages are compared whole, including the system's own wording for a missing file, which can
  // differ between platforms.
  const Case cases[] = {
      {"geosite read",
       {missing},
       kV6,
       Code::GeositeLoad,
       "routing: failed to load geosite `" + missing + "`: read: No such file or directory"},
      // A geosite failure stops loading before the GeoIP file is read.
      {"geosite before geoip",
       {missing},
       missing,
       Code::GeositeLoad,
       "routing: failed to load geosite `" + missing + "`: read: No such file or directory"},
      {"geoip read",
       {},
       missing,
       Code::GeoipLoad,
       "routing: failed to load geoip `" + missing + "`: IoError: No such file or directory"},
      {"geoip not a database",
       {},
       text,
       Code::GeoipLoad,
       "routing: failed to load geoip `" + text +
           "`: InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
      // An empty path counts as not set.
      {"empty geoip path",
       {},
       std::string(),
       Code::GeoipWithoutDb,
       "routing: match_geoip used but `geoip_db_path` is not set"},
  };
  for (const auto& c : cases) {
    // Each case carries a GeoIP rule. With an empty path loading succeeds, and it is this rule
    // that makes compiling fail.
    auto config = routing({RuleConfig{.match_geoip = {"DE"}, .action = direct()}});
    config.geosite_files = c.geosite_files;
    config.geoip_db_path = c.geoip;
    auto rules = compile_rule_set(config, kUpstreams);
    ASSERT_FALSE(rules) << c.what;
    EXPECT_EQ(rules.error().code, c.code) << c.what;
    EXPECT_EQ(rules.error().message, c.message) << c.what;
  }
}

// The default configuration has no rules, so even a query with a name, a port and a process goes
// to the upstream it was given.
TEST(CompileRuleSet, DefaultSectionSendsEverythingToTheDefaultUpstream) {
  auto rules = compile_rule_set(default_routing_config("b"), kUpstreams);
  ASSERT_TRUE(rules) << rules.error().message;
  EXPECT_EQ((*rules)->default_action().to_string(), "proxy(b)");
  EXPECT_TRUE((*rules)->rules().empty());
  EXPECT_EQ((*rules)->evaluate(to_domain("example.com", 80, "x.exe")),
            (RuleMatch{std::nullopt, RouteAction::proxy("b"), MatchKind::Default}));
}

}  // namespace
}  // namespace vorn::routing
