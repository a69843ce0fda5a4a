// The replay cache: a random or a key share seen before is a replay, for as
// long as the ring holds its hello; a full ring forgets the oldest first and
// says so while that one is younger than the window.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "server/replay_cache.hpp"

namespace vorn::server {
namespace {

using Sight = ReplayCache::Sight;

ReplayCache::Value value(std::uint8_t b) {
  ReplayCache::Value v{};
  v.fill(b);
  return v;
}

TEST(ReplayCache, EitherHalfSeenBeforeIsAReplay) {
  base::ManualClock clock;
  ReplayCache cache(8, std::chrono::seconds(120), clock);
  EXPECT_EQ(cache.see(value(1), value(2)), Sight::First);
  const struct {
    const char* name;
    std::uint8_t random, share;
    Sight sight;
  } cases[] = {
      {"the same hello", 1, 2, Sight::Replay},
      {"its random with a new key share", 1, 3, Sight::Replay},
      {"its key share with a new random", 4, 2, Sight::Replay},
      {"a new hello", 5, 6, Sight::First},
      {"that one again", 5, 6, Sight::Replay},
      // Randoms and key shares are told apart: one's bytes in the other's place are new.
      {"its random as a key share", 7, 1, Sight::First},
  };
  for (const auto& c : cases) EXPECT_EQ(cache.see(value(c.random), value(c.share)), c.sight) << c.name;
}

TEST(ReplayCache, AFullRingForgetsTheOldestAndSaysWhenThatIsTooSoon) {
  base::ManualClock clock;
  int crowded = 0;
  ReplayCache cache(2, std::chrono::seconds(120), clock, [&] { ++crowded; });
  EXPECT_EQ(cache.see(value(1), value(101)), Sight::First);
  EXPECT_EQ(cache.see(value(2), value(102)), Sight::First);
  EXPECT_EQ(cache.see(value(3), value(103)), Sight::FirstEvicting);  // 1 goes, within the window
  EXPECT_EQ(crowded, 1);
  EXPECT_EQ(cache.see(value(2), value(102)), Sight::Replay);
  EXPECT_EQ(cache.see(value(1), value(101)), Sight::FirstEvicting);  // forgotten: 2 goes
  clock.advance(std::chrono::seconds(121));
  EXPECT_EQ(cache.see(value(4), value(104)), Sight::First);  // 3 goes, old enough
  EXPECT_EQ(crowded, 2);
  EXPECT_EQ(cache.see(value(1), value(101)), Sight::Replay);
  EXPECT_EQ(cache.see(value(3), value(103)), Sight::First);
}

}  // namespace
}  // namespace vorn::server
