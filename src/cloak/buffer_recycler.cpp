#include "cloak/buffer_recycler.hpp"

#include <vector>

#include "platform/thread_scratch.hpp"

namespace vorn::cloak {
namespace {

// A handful per thread covers a burst of queued chunks; more would only hold memory.
constexpr std::size_t kMaxSpares = 16;
constexpr std::size_t kMinCapacity = 4096;
// A whole cloak record with its headers.
constexpr std::size_t kMaxCapacity = 65536 + 64;

std::vector<base::Bytes>& spares() { return platform::thread_scratch<std::vector<base::Bytes>>(); }

}  // namespace

base::Bytes take_buffer(std::size_t size) {
  auto& list = spares();
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i].capacity() < size) continue;
    base::Bytes buffer = std::move(list[i]);
    list[i] = std::move(list.back());
    list.pop_back();
    // Shrinking costs nothing; growing within the capacity fills only the difference.
    buffer.resize(size);
    return buffer;
  }
  return base::Bytes(size);
}

void recycle_buffer(base::Bytes&& buffer) {
  auto& list = spares();
  if (buffer.capacity() < kMinCapacity || buffer.capacity() > kMaxCapacity || list.size() >= kMaxSpares) {
    base::Bytes gone = std::move(buffer);
    return;
  }
  list.push_back(std::move(buffer));
}

}  // namespace vorn::cloak
