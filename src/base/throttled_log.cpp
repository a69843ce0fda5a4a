#include "base/throttled_log.hpp"

namespace vorn::base {

ThrottledLog::ThrottledLog(const Clock& clock, LineSink sink) : clock_(&clock), sink_(std::move(sink)) {}

bool ThrottledLog::admit(std::string_view key) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = last_printed_.find(key);
  if (it == last_printed_.end()) {
    last_printed_.emplace(std::string(key), now);
    return true;
  }
  if (now - it->second < kQuietPeriod) return false;
  it->second = now;
  return true;
}

void ThrottledLog::line(std::string_view key, std::string_view text) {
  if (admit(key) && sink_) sink_(text);
}

}  // namespace vorn::base
