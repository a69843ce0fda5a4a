/*
 * Supplies the real process clock and a hand-driven one behind the same interface. The manual
 * clock guards both of its times with one mutex.
 */
#include "base/clock.hpp"

namespace vorn::base {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  // Built on first use, which the language makes thread-safe, and shared by all callers.
  static SystemClock clock;
  return clock;
}

// Starts at an arbitrary fixed point so tests never see a zero time_point.
ManualClock::ManualClock()
    : now_(time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56)) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

// Both times move under one lock, keeping them in step.
void ManualClock::advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  // The two clocks may tick in different units; the cast drops any finer remainder.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace vorn::base
