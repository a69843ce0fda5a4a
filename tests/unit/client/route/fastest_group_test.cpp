// The fastest group's choice and exclusion, driven on a manual clock with
// scripted pings: one ping per member each second, then one choice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/route/fastest_group.hpp"
#include "client/upstream/upstream_quality.hpp"
#include "env_var.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

constexpr double kLost = -1;    // the ping went unanswered
constexpr double kSilent = -2;  // no ping at all (no connection)

// One member's pings, second by second: a script of `seconds` entries built
// from runs of (count, value).
std::vector<double> run(std::initializer_list<std::pair<int, double>> runs) {
  std::vector<double> out;
  for (const auto& [count, value] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
  return out;
}

std::vector<double> alternate(int count, double a, double b) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(i % 2 ? b : a);
  return out;
}

struct Expect {
  int second;            // after this many seconds of pings...
  std::string chosen;    // ...new flows take this member...
  std::string excluded;  // ...and these are excluded ("" none, else ids joined by ',')
};

struct Case {
  const char* name;
  std::vector<std::vector<double>> pings;  // per member a, b, c
  std::vector<Expect> expects;
  std::vector<bool> breaker_open = {false, false, false};
  int changes_at_most = -1;  // -1: not checked; else choice changes over the whole run
};

class GroupRig {
 public:
  explicit GroupRig(FastestSettings settings = {}) : group_({"a", "b", "c"}, settings, clock_) {
    for (int i = 0; i < 3; ++i) quality_.push_back(std::make_unique<UpstreamQuality>(60, clock_));
  }
  // One second: each member's ping (or none), then one choice.
  std::string step(const std::vector<double>& pings, const std::vector<bool>& breaker_open) {
    clock_.advance(1s);
    std::vector<MemberReading> readings(3);
    for (std::size_t i = 0; i < 3; ++i) {
      if (pings[i] == kLost) quality_[i]->record_loss();
      if (pings[i] >= 0) quality_[i]->record_answer(pings[i]);
      readings[i].quality = quality_[i]->try_summary();
      readings[i].breaker_open = breaker_open[i];
    }
    return group_.choose(readings);
  }
  std::string excluded() const {
    std::string out;
    for (const char* id : {"a", "b", "c"}) {
      if (group_.excluded(id)) out += (out.empty() ? "" : ",") + std::string(id);
    }
    return out;
  }

 private:
  base::ManualClock clock_;
  std::vector<std::unique_ptr<UpstreamQuality>> quality_;
  FastestGroup group_;
};

TEST(FastestGroup, ChoiceAndExclusionFollowTheMeasuredPaths) {
  const std::vector<Case> cases = {
      {"equal paths keep the first",
       {run({{20, 30}}), run({{20, 30}}), run({{20, 30}})},
       {{1, "a", ""}, {20, "a", ""}}},
      {"a path that becomes better by less than the margin never moves the flows",
       {run({{20, 30}}), run({{1, 40}, {19, 24}}), run({{20, 35}})},
       {{1, "a", ""}, {20, "a", ""}},
       {false, false, false},
       1},
      {"the chosen one slower by margin and share is excluded, and new flows move at once",
       {run({{5, 20}, {15, 80}}), run({{20, 30}}), run({{20, 32}})},
       {{5, "a", ""}, {7, "a", ""}, {8, "b", "a"}, {20, "b", "a"}}},
      {"the chosen one slower by less than the exclusion: new flows move once another has led for a while",
       {run({{5, 20}, {15, 45}}), run({{20, 30}}), run({{20, 32}})},
       {{8, "a", ""}, {10, "a", ""}, {11, "b", ""}, {20, "b", ""}}},
      {"slower by the margin but not by the share stays in",
       {run({{20, 260}}), run({{20, 220}}), run({{20, 300}})},
       {{20, "b", "c"}}},
      {"a path that flaps around the current one never takes the flows",
       {run({{30, 30}}), alternate(30, 45, 15), run({{30, 31}})},
       {{30, "a", ""}},
       {false, false, false},
       1},
      {"a member excluded next to a best that flaps stays out instead of going in and out",
       {run({{30, 30}}), alternate(30, 45, 15), run({{30, 60}})},
       {{1, "a", ""}, {5, "a", ""}, {6, "a", "c"}, {7, "a", "c"}, {8, "a", "c"}, {9, "a", "c"}, {30, "a", "c"}}},
      {"a silent member is excluded after the silence limit and its flows go elsewhere",
       {run({{5, 20}, {10, kSilent}}), run({{15, 30}}), run({{15, 31}})},
       {{5, "a", ""}, {9, "a", ""}, {10, "b", "a"}, {15, "b", "a"}}},
      {"lossier by two points is excluded",
       {run({{9, 20}, {1, kLost}, {10, 20}}), run({{20, 40}}), run({{20, 41}})},
       {{9, "a", ""}, {10, "b", "a"}, {20, "b", "a"}}},
      {"an excluded member comes back once clear for a while, and wins after leading for a while",
       {run({{10, 100}, {20, 15}}), run({{30, 40}}), run({{30, 41}})},
       {{10, "b", "a"}, {15, "b", "a"}, {16, "b", ""}, {18, "b", ""}, {19, "a", ""}}},
      {"an open circuit breaker excludes at once",
       {run({{5, 20}}), run({{5, 30}}), run({{5, 30}})},
       {{1, "b", "a"}, {5, "b", "a"}},
       {true, false, false}},
      {"every member silent: the flows keep the current member",
       {run({{3, 20}, {10, kSilent}}), run({{3, 30}, {10, kSilent}}), run({{13, kSilent}})},
       {{3, "a", ""}, {13, "a", "a,b,c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRig rig;
    std::size_t next = 0;
    std::string previous;
    int changes = -1;
    const int seconds = static_cast<int>(c.pings[0].size());
    for (int s = 1; s <= seconds; ++s) {
      const auto at = static_cast<std::size_t>(s - 1);
      const std::string chosen = rig.step({c.pings[0][at], c.pings[1][at], c.pings[2][at]}, c.breaker_open);
      if (chosen != previous) ++changes;
      previous = chosen;
      if (next < c.expects.size() && c.expects[next].second == s) {
        EXPECT_EQ(chosen, c.expects[next].chosen) << "second " << s;
        EXPECT_EQ(rig.excluded(), c.expects[next].excluded) << "second " << s;
        ++next;
      }
    }
    EXPECT_EQ(next, c.expects.size()) << "every expectation was reached";
    if (c.changes_at_most >= 0) {
      EXPECT_LE(changes, c.changes_at_most);
    }
  }
}

TEST(FastestGroup, EachChangePrintsOneLineThatAlwaysShows) {
  vorn::test::unset_env("VORN_VERBOSE_ROUTES");  // shown without the verbose switch
  GroupRig rig;
  testing::internal::CaptureStderr();
  rig.step({30, 80, 31}, {false, false, false});                              // first choice, b excluded
  for (int i = 0; i < 5; ++i) rig.step({30, 80, 31}, {false, false, false});  // nothing changes
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "fastest(a,b,c): `b` excluded (rtt 80 ms vs best 30 ms)\n"
            "fastest(a,b,c): now `a` (rtt 30 ms)\n");
}

TEST(UpstreamQuality, RecentMedianJitterAndLossOverTheHistory) {
  base::ManualClock clock;
  UpstreamQuality q(6, clock);
  EXPECT_EQ(q.try_summary()->rtt_ms, std::nullopt);
  for (double v : {10.0, 30.0, 20.0}) q.record_answer(v);
  q.record_loss();
  q.record_answer(500);  // one spike does not move the median
  auto s = *q.try_summary();
  EXPECT_DOUBLE_EQ(*s.rtt_ms, 25);  // median of 10, 30, 20, 500
  EXPECT_DOUBLE_EQ(*s.jitter_ms, (20.0 + 10.0 + 480.0) / 3);
  EXPECT_DOUBLE_EQ(s.loss_pct, 20);
  for (double v : {40.0, 41.0, 42.0, 43.0}) q.record_answer(v);  // the oldest fall out of a history of 6
  s = *q.try_summary();
  EXPECT_EQ(s.samples, 6u);
  EXPECT_DOUBLE_EQ(s.loss_pct, 100.0 / 6);
  const auto history = q.try_history();
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history.front(), std::nullopt);
  EXPECT_EQ(history.back(), 43.0);
}

TEST(UpstreamQuality, OneConnectionMeasuresAtATimeAndAnotherTakesOverWhenItGoesQuiet) {
  base::ManualClock clock;
  UpstreamQuality q(60, clock);
  int first = 0, second = 0;
  EXPECT_TRUE(q.claim_measurer(&first, 3s));
  EXPECT_FALSE(q.claim_measurer(&second, 3s));
  clock.advance(2s);
  EXPECT_TRUE(q.claim_measurer(&first, 3s));  // renewed
  clock.advance(2s);
  EXPECT_FALSE(q.claim_measurer(&second, 3s));
  clock.advance(1s);
  EXPECT_TRUE(q.claim_measurer(&second, 3s)) << "the first has not renewed for 3 s";
  EXPECT_FALSE(q.claim_measurer(&first, 3s));
}

}  // namespace
}  // namespace vorn::client
