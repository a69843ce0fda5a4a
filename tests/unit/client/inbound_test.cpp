#include <gtest/gtest.h>

#include "client/inbound/backoff_map.hpp"
#include "client/inbound/mixed_inbound.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

// Accepts both families; "::ffff:" text yields an IPv6 address, which is how the mapped cases
// reach the map.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(BackoffMap, TwentyFirstErrorInWindowEngagesForSixtySeconds) {
  base::ManualClock clock;
  BackoffMap map(clock);
  for (int i = 0; i < 20; ++i) map.count_error(ip("192.168.1.20"));
  EXPECT_FALSE(map.refuses(ip("192.168.1.99"))) << "20 errors are within the allowance";
  // Capture has to start before the 21st error, since that call writes the warning. The exact
  // comparison below also proves that the 22nd error adds no text.
  testing::internal::CaptureStderr();
  map.count_error(ip("192.168.1.20"));
  map.count_error(ip("192.168.1.21"));  // counted without a second warning
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: per-/24 mixed-inbound backoff engaged for 192.168.1.0/24 (20 classifying errors in 60 s window)\n");
  EXPECT_TRUE(map.refuses(ip("192.168.1.7")));
  EXPECT_FALSE(map.refuses(ip("192.168.2.7")));
  // Any address of the /24 finds the same record. The count is 20 + 1 + 1 = 22, so errors are
  // still counted while the network is backed off.
  EXPECT_EQ(map.record_for(ip("192.168.1.1"))->error_count, 22u);

  // The clock has not moved since the backoff engaged, so this lands exactly on its end, and the
  // end itself is no longer refused.
  clock.advance(60s);
  EXPECT_FALSE(map.refuses(ip("192.168.1.7"))) << "served again once the backoff has passed";
  EXPECT_TRUE(map.record_for(ip("192.168.1.1"))->backoff_until) << "left in place until a window reset";
  // At 61 s the window that began at the first error is over, so the next error starts a new one:
  // the count restarts at 1 and the old deadline is dropped.
  clock.advance(1s);
  map.count_error(ip("192.168.1.20"));
  auto reset = map.record_for(ip("192.168.1.1"));
  EXPECT_EQ(reset->error_count, 1u);
  EXPECT_FALSE(reset->backoff_until);
}

TEST(BackoffMap, LoopbackAndIpv6AreNeverTracked) {
  base::ManualClock clock;
  BackoffMap map(clock);
  // 50 rounds is far above the allowance of 20, so any of these addresses would be refused if it
  // were counted.
  for (int i = 0; i < 50; ++i) {
    map.count_error(ip("127.0.0.1"));
    // The mapped form of loopback must be recognised as loopback too, or it would be counted as an
    // ordinary IPv4 client.
    map.count_error(ip("::ffff:127.0.0.1"));
    map.count_error(ip("2001:db8::1"));
  }
  EXPECT_FALSE(map.refuses(ip("127.0.0.1")));
  EXPECT_FALSE(map.record_for(ip("127.0.0.1")));
  EXPECT_FALSE(map.refuses(ip("2001:db8::1")));
}

// A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they share
// the /24 of their plain IPv4 form.
TEST(BackoffMap, MappedIpv4ClientsAreBackedOffByTheirNetwork) {
  base::ManualClock clock;
  BackoffMap map(clock);
  testing::internal::CaptureStderr();
  // 11 mapped and 10 plain errors make 21. Neither group passes 20 alone, so the warning appears
  // only if both forms feed one counter.
  for (int i = 0; i < 11; ++i) map.count_error(ip("::ffff:192.168.7.20"));
  for (int i = 0; i < 10; ++i) map.count_error(ip("192.168.7.21"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: per-/24 mixed-inbound backoff engaged for 192.168.7.0/24 (20 classifying errors in 60 s window)\n");
  EXPECT_TRUE(map.refuses(ip("::ffff:192.168.7.99")));
  EXPECT_TRUE(map.refuses(ip("192.168.7.99")));
  EXPECT_FALSE(map.refuses(ip("::ffff:192.168.8.1")));
}

TEST(MixedInbound, EndReportQuietRules) {
  EXPECT_TRUE(end_report_is_quiet("socks: Connection reset by peer (os error 104)"));
  EXPECT_TRUE(end_report_is_quiet("An existing connection was forcibly closed (os error 10054)"));
  EXPECT_TRUE(end_report_is_quiet("aborted (os error 10053)"));
  EXPECT_TRUE(end_report_is_quiet("socks-connect: mux: dispatcher closed"));
  EXPECT_FALSE(end_report_is_quiet("Connection refused (os error 111)"));
  EXPECT_FALSE(end_report_is_quiet("os error 1005"));
}

}  // namespace
}  // namespace vorn::client
