// How many descriptors (sockets included) this process may hold. Linux has
// a per-process limit, RLIMIT_NOFILE, whose soft value is raised to the hard
// one first; Windows has none for sockets (kernel memory bounds them). And
// how many the process holds already.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::platform {

// Raises the soft limit to the hard one where that is allowed and returns
// the limit now in force; nullopt where the system has no such limit.
std::optional<std::uint64_t> raise_descriptor_limit();

// How many descriptors the process holds now (0 where it cannot tell).
std::uint64_t open_descriptors();

}  // namespace vorn::platform
