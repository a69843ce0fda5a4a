// How many processors this process may run on: its affinity mask, bounded by
// a CPU quota where the system sets one. The worker count comes from it, so
// a client pinned to two cores runs two workers, not one per core it sees.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::platform {

// At least 1.
unsigned usable_processors();

// The processors a cgroup v2 `cpu.max` text ("QUOTA PERIOD", or "max
// PERIOD" for none) allows, rounded up; nothing for no limit or an
// unreadable text.
std::optional<unsigned> processors_in_cpu_max(std::string_view cpu_max);

}  // namespace vorn::platform
