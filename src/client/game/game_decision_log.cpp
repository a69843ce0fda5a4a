#include "client/game/game_decision_log.hpp"

#include <algorithm>

namespace vorn::client::game {
namespace {

bool within_quiet_period(base::Clock::time_point last, base::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - last) < GameDecisionLog::kQuietPeriod;
}

}  // namespace

bool GameDecisionLog::admit(std::string key) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto [it, inserted] = last_logged_.try_emplace(std::move(key), now);
  if (inserted) {
    if (last_logged_.size() >= sweep_at_) forget_quiet_keys(now);
    return true;
  }
  if (within_quiet_period(it->second, now)) return false;
  it->second = now;
  return true;
}

std::size_t GameDecisionLog::size() const {
  std::lock_guard lock(mu_);
  return last_logged_.size();
}

// Every flow target makes its own key, so peers seen over days would grow the
// map without end. A key past its quiet period decides nothing any more (it
// would be admitted again anyway), so dropping it changes no output. The
// threshold doubles with what survives, keeping the sweep amortised O(1).
void GameDecisionLog::forget_quiet_keys(base::Clock::time_point now) {
  std::erase_if(last_logged_, [now](const auto& entry) { return !within_quiet_period(entry.second, now); });
  sweep_at_ = std::max(kFirstSweep, last_logged_.size() * 2);
}

}  // namespace vorn::client::game
