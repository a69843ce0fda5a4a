// UpstreamHealth: one upstream's circuit breaker and smoothed dial time.
// Writers (the pool after each dial) wait for the lock; readers (route
// decision, open operations, status) only try it and read a busy record as
// healthy, so no routing decision ever waits on it. The lock is held only
// for field updates, never across I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace vorn::client {

class UpstreamHealth {
 public:
  static constexpr std::uint32_t kTripThreshold = 3;
  static constexpr std::chrono::seconds kDegradedInterval{30};

  explicit UpstreamHealth(base::Clock& clock = base::system_clock()) : clock_(clock) {}

  // One failed dial (or refused stream open): trips the breaker at the
  // third in a row and moves its end 30 s past every further one.
  void record_failure();
  // One successful dial of the given duration: closes the breaker.
  void record_success(std::chrono::duration<double, std::milli> dial_time);

  // Degraded now? A busy lock reads as healthy. An interval that has run
  // out is cleared here, with the failure count.
  bool check_degraded();

  // The status report's "last_error": nullopt when the lock is busy or there
  // is nothing to say; "circuit breaker open" while degraded; otherwise the
  // round-trip time as "rtt <ms> ms" once there is a sample.
  std::optional<std::string> try_status_text();

  struct Snapshot {
    std::optional<base::Clock::time_point> degraded_until;
    double rtt_ms = 0;
    std::uint32_t consecutive_failures = 0;
  };
  Snapshot snapshot();  // waits for the lock; for tests and diagnostics

 private:
  // With the lock held: clears an interval that has run out. True if still degraded.
  bool degraded_locked(base::Clock::time_point now);

  base::Clock& clock_;
  std::mutex mu_;
  std::optional<base::Clock::time_point> degraded_until_;
  double rtt_ms_ = 0;
  std::uint32_t consecutive_failures_ = 0;
};

}  // namespace vorn::client
