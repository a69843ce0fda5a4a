#include "cloak/mux_shared.hpp"

#include <algorithm>

namespace vorn::cloak {

std::uint64_t take_bytes(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  std::uint64_t take = 0;
  // A failed exchange reloads cur, so the amount is worked out again; 25 asked of 10 takes 10.
  do {
    take = std::min(cur, n);
  } while (!counter.compare_exchange_weak(cur, cur - take, std::memory_order_acq_rel, std::memory_order_relaxed));
  return take;
}

bool add_bytes(std::atomic<std::uint64_t>& counter, std::uint64_t n, std::uint64_t limit) {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  do {
    if (cur + n > limit) return false;
  } while (!counter.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

bool MuxShared::claim_slot() {
  // fetch_add returns the earlier count: at limit 2 the third claim sees 2 and undoes its own
  // increment.
  if (open_count.fetch_add(1, std::memory_order_acq_rel) >= stream_limit) {
    open_count.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

std::shared_ptr<MuxStreamSlot> MuxShared::insert_stream(std::uint32_t id) {
  auto slot = std::make_shared<MuxStreamSlot>(executor, id, windows.load(std::memory_order_acquire));
  {
    std::lock_guard lock(table_mutex);
    if (!table.emplace(id, slot).second) return nullptr;
  }
  if (slot->windowed) window_committed.fetch_add(slot->promised, std::memory_order_acq_rel);
  return slot;
}

std::shared_ptr<MuxStreamSlot> MuxShared::find_stream(std::uint32_t id) {
  std::lock_guard lock(table_mutex);
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

void MuxShared::remove_stream(std::uint32_t id) {
  std::lock_guard lock(table_mutex);
  table.erase(id);
}

}  // namespace vorn::cloak
