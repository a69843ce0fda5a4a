// The ClientHello randoms and X25519 key shares a tunnel-shaped hello has
// already brought: a second hello with either is a replay, and goes to the
// masquerade origin unanswered. Bounded: a ring of the latest hellos, the
// oldest dropped when space is needed. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace vorn::server {

// Enough for 546 handshakes a second over the default 120 s skew window;
// about 150 bytes each (two tree nodes and a ring slot).
inline constexpr std::uint64_t kDefaultReplayCacheSize = 65536;

class ReplayCache {
 public:
  using Value = std::array<std::uint8_t, 32>;

  enum class Sight : std::uint8_t {
    First,          // new, and now remembered
    FirstEvicting,  // new, but an entry younger than the window made room
    Replay,         // the random or the key share was seen before
  };

  // `window`: how long an entry should at least be kept; `crowded` is
  // called whenever an entry younger than that had to make room (the ring
  // is too small for the rate of hellos).
  ReplayCache(std::uint64_t capacity, base::Clock::duration window, const base::Clock& clock,
              std::function<void()> crowded = {});
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  Sight see(const Value& random, const Value& key_share);

 private:
  struct Entry {
    Value random{};
    Value key_share{};
    base::Clock::time_point seen{};
  };

  const base::Clock::duration window_;
  const base::Clock& clock_;
  std::function<void()> crowded_;
  Sight remember(const Value& random, const Value& key_share);

  std::mutex mu_;
  std::vector<Entry> ring_;  // grows up to its capacity, then wraps
  std::size_t next_ = 0;     // the slot the next entry takes once full
  std::size_t capacity_;
  std::set<Value> randoms_;
  std::set<Value> key_shares_;
};

}  // namespace vorn::server
