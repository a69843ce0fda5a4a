// ByteTally: bytes one flow moved each way, counted where they pass (a
// tunnel stream's reads and writes) and read by the status report from
// another thread. Relaxed atomics: the counts are shown, never synchronised on.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::base {

struct ByteTally {
  std::atomic<std::uint64_t> sent{0};      // towards the far end
  std::atomic<std::uint64_t> received{0};  // from the far end
  void add_sent(std::uint64_t n) { sent.fetch_add(n, std::memory_order_relaxed); }
  void add_received(std::uint64_t n) { received.fetch_add(n, std::memory_order_relaxed); }
};

}  // namespace vorn::base
