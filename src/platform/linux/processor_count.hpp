// The cgroup v2 part of the processor count, apart so a test can hand it a
// tree of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform {

// The tightest `cpu.max` limit from this process's cgroup (the "0::" line
// of `self_cgroup`, the text of /proc/self/cgroup) up to `root`, the cgroup
// v2 mount; nothing when no level sets one.
std::optional<unsigned> cgroup_processor_limit(const std::string& root, std::string_view self_cgroup);

}  // namespace vorn::platform
