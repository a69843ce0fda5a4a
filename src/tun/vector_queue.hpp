// A vector used as a queue: items are taken from `head` on, and the taken
// front is dropped once it is most of the vector, so pushing stays cheap and
// memory does not grow with everything ever queued.
#pragma once

#include <cstddef>
#include <vector>

namespace vorn::tun {

template <typename T>
void compact_queue(std::vector<T>& queue, std::size_t& head) {
  if (head == queue.size()) {
    queue.clear();
    head = 0;
  } else if (head >= 64 && head * 2 >= queue.size()) {
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

}  // namespace vorn::tun
