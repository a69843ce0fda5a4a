/*
 * Checks that thread_scratch returns the same object for repeated calls in one thread and destroys
 * it when that thread ends. Two threads per round each create two scratch types, and a global
 * counter records the destructions of one of them.
 */
#include "platform/thread_scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorn::platform {
namespace {

std::atomic<int> destroyed{0};

struct Counted {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(5000);
  ~Counted() { destroyed.fetch_add(1); }
};
struct Other {
  std::vector<std::vector<unsigned char>> lists;
};

// Threads that each end holding two scratch objects: with thread-local
// destructors this pattern corrupted the heap on Windows.
TEST(ThreadScratch, OnePerThreadAndFreedWhenTheThreadEnds) {
  destroyed = 0;
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    Counted* seen[2] = {};
    std::thread a([&] {
      seen[0] = &thread_scratch<Counted>();
      EXPECT_EQ(&thread_scratch<Counted>(), seen[0]);
      for (int k = 0; k < 16; ++k) thread_scratch<Other>().lists.emplace_back(7000);
    });
    std::thread b([&] {
      seen[1] = &thread_scratch<Counted>();
      thread_scratch<Other>().lists.emplace_back(3000);
    });
    a.join();
    b.join();
    EXPECT_NE(seen[0], nullptr);
    EXPECT_NE(seen[1], nullptr);
  }
  // Two threads in 100 rounds make 200; the joins ensure that each thread has finished.
  EXPECT_EQ(destroyed.load(), 2 * kRounds);
}

}  // namespace
}  // namespace vorn::platform
