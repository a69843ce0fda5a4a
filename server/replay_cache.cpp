#include "server/replay_cache.hpp"

#include <algorithm>

namespace vorn::server {

ReplayCache::ReplayCache(std::uint64_t capacity, base::Clock::duration window, const base::Clock& clock,
                         std::function<void()> crowded)
    : window_(window),
      clock_(clock),
      crowded_(std::move(crowded)),
      capacity_(static_cast<std::size_t>(std::max<std::uint64_t>(1, capacity))) {}

ReplayCache::Sight ReplayCache::see(const Value& random, const Value& key_share) {
  const auto sight = remember(random, key_share);
  if (sight == Sight::FirstEvicting && crowded_) crowded_();
  return sight;
}

ReplayCache::Sight ReplayCache::remember(const Value& random, const Value& key_share) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  if (randoms_.count(random) != 0 || key_shares_.count(key_share) != 0) return Sight::Replay;
  Sight sight = Sight::First;
  if (ring_.size() < capacity_) {
    ring_.push_back(Entry{random, key_share, now});
  } else {
    Entry& old = ring_[next_];
    randoms_.erase(old.random);
    key_shares_.erase(old.key_share);
    if (now - old.seen < window_) sight = Sight::FirstEvicting;
    old = Entry{random, key_share, now};
    next_ = (next_ + 1) % capacity_;
  }
  randoms_.insert(random);
  key_shares_.insert(key_share);
  return sight;
}

}  // namespace vorn::server
