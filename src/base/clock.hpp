// Clock seam: code that decides by elapsed time asks a Clock, so tests can
// drive time with ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <mutex>

namespace vorn::base {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Wall-clock time, for values that go on the wire (timestamps).
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The process clock: steady_clock and system_clock.
Clock& system_clock();

// A clock that moves only when told to. Safe to share between threads.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void advance(duration d);

 private:
  mutable std::mutex mu_;
  time_point now_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace vorn::base
