#include <gtest/gtest.h>

#include "client/upstream/upstream_health.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

TEST(UpstreamHealth, TripsAtThirdFailureAndEachFurtherFailureExtends) {
  base::ManualClock clock;
  UpstreamHealth h(clock);
  h.record_failure();
  h.record_failure();
  EXPECT_FALSE(h.check_degraded());
  h.record_failure();
  EXPECT_TRUE(h.check_degraded());
  EXPECT_EQ(h.try_status_text(), "circuit breaker open");

  clock.advance(20s);
  h.record_failure();  // fourth: the interval now ends 30 s after this one
  clock.advance(29s);
  EXPECT_TRUE(h.check_degraded());
  clock.advance(1s);
  EXPECT_FALSE(h.check_degraded()) << "the interval is over";
  EXPECT_EQ(h.snapshot().consecutive_failures, 0u) << "expiry resets the count";
  EXPECT_FALSE(h.snapshot().degraded_until);
  h.record_failure();
  EXPECT_FALSE(h.check_degraded()) << "counting starts again from zero";
}

TEST(UpstreamHealth, SuccessClosesBreakerAndSmoothsRtt) {
  base::ManualClock clock;
  UpstreamHealth h(clock);
  EXPECT_EQ(h.try_status_text(), std::nullopt) << "no sample yet";
  for (int i = 0; i < 3; ++i) h.record_failure();
  ASSERT_TRUE(h.check_degraded());
  h.record_success(std::chrono::duration<double, std::milli>(40));
  EXPECT_FALSE(h.check_degraded());
  EXPECT_EQ(h.snapshot().rtt_ms, 40);
  h.record_success(std::chrono::duration<double, std::milli>(140));
  EXPECT_DOUBLE_EQ(h.snapshot().rtt_ms, 50);
  EXPECT_EQ(h.try_status_text(), "rtt 50 ms");
  h.record_success(std::chrono::duration<double, std::milli>(55));
  EXPECT_EQ(h.try_status_text(), "rtt 50.5 ms");
}

TEST(UpstreamHealth, StatusExpiryResetsLikeTheRouteCheck) {
  base::ManualClock clock;
  UpstreamHealth h(clock);
  for (int i = 0; i < 3; ++i) h.record_failure();
  clock.advance(30s);
  EXPECT_EQ(h.try_status_text(), std::nullopt);
  EXPECT_EQ(h.snapshot().consecutive_failures, 0u);
}

}  // namespace
}  // namespace vorn::client
