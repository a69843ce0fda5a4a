#include "dns/fake_ip_pool.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::dns {
namespace {

using namespace std::chrono_literals;

asio::ip::address_v4 ip(const char* text) { return asio::ip::make_address_v4(text); }

TEST(FakeIpPool, SameNameSameAddressAndReverseLookup) {
  FakeIpPool pool(16, 30);
  auto a = *pool.allocate("Game.Example");
  EXPECT_EQ(a, ip("198.18.0.2"));
  EXPECT_EQ(pool.allocate("game.example"), a);
  EXPECT_EQ(pool.allocate("other.example"), ip("198.18.0.3"));
  EXPECT_EQ(pool.reverse_lookup(a), "game.example");
  EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.4")), std::nullopt);
}

TEST(FakeIpPool, CapacityTwoEvictsTheAnswerThatExpiredFirst) {
  base::ManualClock clock;
  FakeIpPool pool(2, 30, clock);
  auto a = *pool.allocate("a");
  clock.advance(1s);
  auto b = *pool.allocate("b");
  clock.advance(30s);
  auto c = *pool.allocate("c");
  EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
  EXPECT_EQ(pool.reverse_lookup(b), "b");
  EXPECT_EQ(pool.reverse_lookup(c), "c");

  clock.advance(30s);
  EXPECT_EQ(pool.allocate("c"), c);  // answered again: c's TTL starts over
  auto a2 = *pool.allocate("a");
  EXPECT_NE(a2, a);
  EXPECT_EQ(pool.reverse_lookup(a2), "a");
  EXPECT_EQ(pool.reverse_lookup(b), std::nullopt);
  EXPECT_EQ(pool.reverse_lookup(c), "c");
}

TEST(FakeIpPool, CursorWrapsAndOversizedCapacityKeepsAddressesUnique) {
  // Capacity above the range: after the cursor wraps, the first address is
  // reused, so its old name must be gone instead of sharing it.
  base::ManualClock clock;
  FakeIpPool pool(1'000'000, 30, clock);
  EXPECT_EQ(pool.capacity(), FakeIpPool::kRangeSize);
  for (std::uint64_t i = 0; i < FakeIpPool::kRangeSize; ++i) pool.allocate("n" + std::to_string(i));
  EXPECT_EQ(pool.reverse_lookup(ip("198.19.255.254")), "n131068");
  clock.advance(31s);
  EXPECT_EQ(pool.allocate("wrapped"), ip("198.18.0.2"));
  EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.2")), "wrapped");
  // n0 lost its address, so asking again gives it the next one, not a shared one.
  EXPECT_EQ(pool.allocate("n0"), ip("198.18.0.3"));
  EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.3")), "n0");
  EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.2")), "wrapped");
}

TEST(FakeIpPool, ZeroCapacityHoldsOneName) {
  FakeIpPool pool(0, 0);
  auto a = *pool.allocate("a");
  auto b = *pool.allocate("b");
  EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
  EXPECT_EQ(pool.reverse_lookup(b), "b");
}

TEST(FakeIpPool, AnAddressOwedToItsNameIsNeverRemapped) {
  base::ManualClock clock;
  std::vector<std::string> said;
  FakeIpPool pool(2, 30, clock, [&](std::string_view line) { said.emplace_back(line); });
  auto a = *pool.allocate("a");
  auto b = *pool.allocate("b", 15);  // a shorter answer, as for voice servers

  // Both answers still run: no third name, said once however often asked.
  EXPECT_EQ(pool.allocate("c"), std::nullopt);
  EXPECT_EQ(pool.allocate("d"), std::nullopt);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("fake address pool exhausted"), std::string::npos);

  // b's 15 s have run out, a's 30 s have not: b's address goes, a's stays.
  clock.advance(16s);
  auto c = pool.allocate("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(pool.reverse_lookup(a), "a");
  EXPECT_EQ(pool.reverse_lookup(b), std::nullopt);

  // A flow holds a past its TTL: it keeps its name until the flow ends.
  auto held = pool.hold_name(a);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->name, "a");
  clock.advance(60s);
  auto d = pool.allocate("d");  // c expired and unheld: it goes
  ASSERT_TRUE(d);
  EXPECT_EQ(pool.reverse_lookup(*c), std::nullopt);
  EXPECT_EQ(pool.allocate("e"), std::nullopt);  // d is fresh, a is held
  EXPECT_EQ(said.size(), 2u);                   // a new episode is said again
  EXPECT_EQ(pool.reverse_lookup(a), "a");
  FakeIpHold moved = std::move(held->hold);
  held.reset();
  EXPECT_EQ(pool.allocate("e"), std::nullopt);  // the moved hold still holds
  moved = FakeIpHold();
  auto e = pool.allocate("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
  EXPECT_EQ(pool.reverse_lookup(*e), "e");
  EXPECT_EQ(pool.reverse_lookup(*d), "d");
}

TEST(FakeIpPool, FakeRangeIsThe15) {
  EXPECT_TRUE(FakeIpPool::in_fake_range(ip("198.18.0.0")));
  EXPECT_TRUE(FakeIpPool::in_fake_range(ip("198.19.255.255")));
  EXPECT_FALSE(FakeIpPool::in_fake_range(ip("198.17.255.255")));
  EXPECT_FALSE(FakeIpPool::in_fake_range(ip("198.20.0.0")));
}

TEST(FakeIpPool, ConcurrentAllocationsAgreeOnEveryName) {
  FakeIpPool pool(4096, 30);
  constexpr int kThreads = 4, kNames = 1000;
  std::vector<std::vector<asio::ip::address_v4>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i)
        seen[static_cast<std::size_t>(t)].push_back(*pool.allocate("n" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kNames; ++i) {
    auto a = seen[0][static_cast<std::size_t>(i)];
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], a);
    EXPECT_EQ(pool.reverse_lookup(a), "n" + std::to_string(i));
  }
}

}  // namespace
}  // namespace vorn::dns
