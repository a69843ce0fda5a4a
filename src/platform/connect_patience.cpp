#include "platform/connect_patience.hpp"

#include <cstdint>

namespace vorn::platform {

int syn_retries_covering(std::chrono::seconds limit) {
  int n = 0;
  while (n < 30 && (std::int64_t{1} << (n + 1)) - 1 <= limit.count()) ++n;
  return n;
}

}  // namespace vorn::platform
