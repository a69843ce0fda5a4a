#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "client/inbound/backoff_map.hpp"
#include "client/inbound/mixed_inbound.hpp"
#include "client/relay/relay_status.hpp"
#include "cloak/mux_failure.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(BackoffMap, TwentyFirstErrorInWindowEngagesForSixtySeconds) {
  base::ManualClock clock;
  BackoffMap map(clock);
  for (int i = 0; i < 20; ++i) map.count_error(ip("192.168.1.20"));
  EXPECT_FALSE(map.refuses(ip("192.168.1.99"))) << "20 errors are within the allowance";
  testing::internal::CaptureStderr();
  map.count_error(ip("192.168.1.20"));
  map.count_error(ip("192.168.1.21"));  // counted without a second warning
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: per-/24 mixed-inbound backoff engaged for 192.168.1.0/24 (20 classifying errors in 60 s window)\n");
  EXPECT_TRUE(map.refuses(ip("192.168.1.7")));
  EXPECT_FALSE(map.refuses(ip("192.168.2.7")));
  EXPECT_EQ(map.record_for(ip("192.168.1.1"))->error_count, 22u);

  clock.advance(60s);
  EXPECT_FALSE(map.refuses(ip("192.168.1.7"))) << "served again once the backoff has passed";
  EXPECT_TRUE(map.record_for(ip("192.168.1.1"))->backoff_until) << "left in place until a window reset";
  clock.advance(1s);
  map.count_error(ip("192.168.1.20"));
  auto reset = map.record_for(ip("192.168.1.1"));
  EXPECT_EQ(reset->error_count, 1u);
  EXPECT_FALSE(reset->backoff_until);
}

TEST(BackoffMap, LoopbackAndIpv6AreNeverTracked) {
  base::ManualClock clock;
  BackoffMap map(clock);
  for (int i = 0; i < 50; ++i) {
    map.count_error(ip("127.0.0.1"));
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
  for (int i = 0; i < 11; ++i) map.count_error(ip("::ffff:192.168.7.20"));
  for (int i = 0; i < 10; ++i) map.count_error(ip("192.168.7.21"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: per-/24 mixed-inbound backoff engaged for 192.168.7.0/24 (20 classifying errors in 60 s window)\n");
  EXPECT_TRUE(map.refuses(ip("::ffff:192.168.7.99")));
  EXPECT_TRUE(map.refuses(ip("192.168.7.99")));
  EXPECT_FALSE(map.refuses(ip("::ffff:192.168.8.1")));
}

std::error_code os_code(int value) { return {value, std::system_category()}; }
std::error_code os_code(asio::error::basic_errors e) { return asio::error_code(e); }

// The failures as their producers make them, bare and behind the prefixes
// that wrap them on the way to the report. The Windows numbers for an
// aborted or reset connection count on every platform.
TEST(MixedInbound, EndReportQuietRules) {
  using cloak::MuxError;
  struct Case {
    const char* name;
    base::Failure failure;
    bool quiet;
  };
  const Case cases[] = {
      {"reset", base::os_failure(os_code(asio::error::connection_reset)), true},
      {"aborted", base::os_failure(os_code(asio::error::connection_aborted)), true},
      {"windows reset", base::os_failure(os_code(10054)), true},
      {"windows abort", base::os_failure(os_code(10053)), true},
      {"reset behind a prefix", base::os_failure(os_code(asio::error::connection_reset)).wrapped("socks: "), true},
      {"ended tunnel connection", cloak::mux_failure(MuxError::closed()), true},
      {"pool's last attempt",
       cloak::mux_failure(MuxError::closed()).wrapped("open stream failed: L: ", " after 4 attempts"), true},
      {"refused", base::os_failure(os_code(asio::error::connection_refused)), false},
      {"a prefix of 10053", base::os_failure(os_code(1005)), false},
      {"stream limit", cloak::mux_failure(MuxError::too_many_streams()).wrapped("open stream failed: L: "), false},
      {"own refusal", base::Failure("invalid SOCKS5 request"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(end_report_is_quiet(c.failure), c.quiet) << c.name << ": " << c.failure.text;
  }
  // The kinds change nothing in the texts.
  const auto reset = os_code(asio::error::connection_reset);
  EXPECT_EQ(base::os_failure(reset).text, base::os_error_text(reset));
  EXPECT_EQ(cloak::mux_failure(MuxError::closed()).wrapped("a: ", " b").text, "a: dispatcher closed b");
}

}  // namespace
}  // namespace vorn::client
