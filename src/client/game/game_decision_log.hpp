// The de-duplication memory of the game policy's decision lines: one line per
// key per 10 seconds, process-wide, behind one mutex. It does not print.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"

namespace vorn::client::game {

class GameDecisionLog {
 public:
  static constexpr std::chrono::seconds kQuietPeriod{10};

  explicit GameDecisionLog(const base::Clock& clock) : clock_(&clock) {}

  // True when `key` has not been admitted in the last 10 whole seconds; the
  // current instant is then recorded for it.
  bool admit(std::string key);

  // Keys currently remembered.
  std::size_t size() const;

 private:
  void forget_quiet_keys(base::Clock::time_point now);

  const base::Clock* clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, base::Clock::time_point> last_logged_;
  std::size_t sweep_at_ = kFirstSweep;
  static constexpr std::size_t kFirstSweep = 4096;
};

}  // namespace vorn::client::game
