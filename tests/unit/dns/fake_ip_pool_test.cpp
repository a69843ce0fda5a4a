#include "dns/fake_ip_pool.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::dns {
namespace {

asio::ip::address_v4 ip(const char* text) { return asio::ip::make_address_v4(text); }

TEST(FakeIpPool, SameNameSameAddressAndReverseLookup) {
  FakeIpPool pool(16, 30);
  auto a = pool.allocate("Game.Example");
  EXPECT_EQ(a, ip("198.18.0.2"));
  EXPECT_EQ(pool.allocate("game.example"), a);
  EXPECT_EQ(pool.allocate("other.example"), ip("198.18.0.3"));
  EXPECT_EQ(pool.reverse_lookup(a), "game.example");
  EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.4")), std::nullopt);
}

TEST(FakeIpPool, CapacityTwoEvictsOldestFirst) {
  FakeIpPool pool(2, 30);
  auto a = pool.allocate("a");
  auto b = pool.allocate("b");
  auto c = pool.allocate("c");
  EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
  EXPECT_EQ(pool.reverse_lookup(b), "b");
  EXPECT_EQ(pool.reverse_lookup(c), "c");

  // "a" returns as a new name with a new address. The pool held b and c, so b, now the oldest,
  // goes.
  auto a2 = pool.allocate("a");
  EXPECT_NE(a2, a);
  EXPECT_EQ(pool.reverse_lookup(a2), "a");
  EXPECT_EQ(pool.reverse_lookup(b), std::nullopt);
  EXPECT_EQ(pool.allocate("c"), c);  // a repeat does not refresh or move it
}

TEST(FakeIpPool, CursorWrapsAndOversizedCapacityKeepsAddressesUnique) {
  // Capacity above the range: after the cursor wraps, the first address is
  // reused, so its old name must be gone instead of sharing it.
  FakeIpPool pool(1'000'000, 30);
  // The capacity is cut to the number of usable addresses.
  EXPECT_EQ(pool.capacity(), FakeIpPool::kRangeSize);
  for (std::uint64_t i = 0; i < FakeIpPool::kRangeSize; ++i) pool.allocate("n" + std::to_string(i));
  EXPECT_EQ(pool.reverse_lookup(ip("198.19.255.254")), "n131068");
  EXPECT_EQ(pool.allocate("wrapped"), ip("198.18.0.2"));
  EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.2")), "wrapped");
  // n0 lost its address, so asking again gives it the next one, not a shared one.
  EXPECT_EQ(pool.allocate("n0"), ip("198.18.0.3"));
  EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.3")), "n0");
  EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.2")), "wrapped");
}

TEST(FakeIpPool, ZeroCapacityHoldsOneName) {
  FakeIpPool pool(0, 30);
  // A capacity of 0 acts as 1: the second name replaces the first.
  auto a = pool.allocate("a");
  auto b = pool.allocate("b");
  EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
  EXPECT_EQ(pool.reverse_lookup(b), "b");
}

TEST(FakeIpPool, FakeRangeIsThe15) {
  EXPECT_TRUE(FakeIpPool::in_fake_range(ip("198.18.0.0")));
  EXPECT_TRUE(FakeIpPool::in_fake_range(ip("198.19.255.255")));
  EXPECT_FALSE(FakeIpPool::in_fake_range(ip("198.17.255.255")));
  EXPECT_FALSE(FakeIpPool::in_fake_range(ip("198.20.0.0")));
}

TEST(FakeIpPool, ConcurrentAllocationsAgreeOnEveryName) {
  // Room for 4096 names means the 1000 used here cause no eviction, which would change addresses
  // midway.
  FakeIpPool pool(4096, 30);
  constexpr int kThreads = 4, kNames = 1000;
  // Sized before the threads start, and each thread appends to its own inner vector, so no lock is
  // needed here.
  std::vector<std::vector<asio::ip::address_v4>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i)
        seen[static_cast<std::size_t>(t)].push_back(pool.allocate("n" + std::to_string(i)));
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
