/*
 * Counts failures in a row and, from the third, marks the upstream degraded until a set time. No
 * timer ends that state: the next reader to get the lock after that time clears it through
 * degraded_locked().
 */
#include "client/upstream/upstream_health.hpp"

#include <charconv>

#include "base/output.hpp"

namespace vorn::client {

void UpstreamHealth::record_failure() {
  std::lock_guard lock(mu_);
  ++consecutive_failures_;
  if (consecutive_failures_ < kTripThreshold) return;
  degraded_until_ = clock_.now() + kDegradedInterval;
  base::err_line("upstream health: circuit breaker tripped after " + std::to_string(consecutive_failures_) +
                 " consecutive failures; retrying in 30 s");
}

void UpstreamHealth::record_success(std::chrono::duration<double, std::milli> dial_time) {
  std::lock_guard lock(mu_);
  consecutive_failures_ = 0;
  degraded_until_.reset();
  double sample = dial_time.count();
  // Zero means no sample yet, so the first is taken whole; later ones weigh a tenth: 100 ms, then
  // 200 ms, gives 110.
  rtt_ms_ = rtt_ms_ == 0 ? sample : 0.9 * rtt_ms_ + 0.1 * sample;
}

bool UpstreamHealth::degraded_locked(base::Clock::time_point now) {
  if (!degraded_until_) return false;
  if (*degraded_until_ > now) return true;
  // The count restarts too, so it takes three new failures to trip again.
  degraded_until_.reset();
  consecutive_failures_ = 0;
  return false;
}

bool UpstreamHealth::check_degraded() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return degraded_locked(clock_.now());
}

std::optional<std::string> UpstreamHealth::try_status_text() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (degraded_locked(clock_.now())) return "circuit breaker open";
  if (rtt_ms_ == 0) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rtt_ms_);
  if (ec != std::errc()) return std::nullopt;
  return "rtt " + std::string(buf, end) + " ms";
}

// Clears nothing, so `degraded_until` may already be past.
UpstreamHealth::Snapshot UpstreamHealth::snapshot() {
  std::lock_guard lock(mu_);
  return {degraded_until_, rtt_ms_, consecutive_failures_};
}

}  // namespace vorn::client
