// Windows: the process's affinity mask (GetProcessAffinityMask), which
// `start /affinity` and job objects narrow.
#include <windows.h>

#include <algorithm>
#include <bitset>
#include <thread>

#include "platform/processor_count.hpp"

namespace vorn::platform {

unsigned usable_processors() {
  DWORD_PTR process = 0, system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0)
    count = static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max(1u, count);
}

}  // namespace vorn::platform
