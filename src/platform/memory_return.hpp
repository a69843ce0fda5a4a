// Hands freed heap memory back to the system. glibc keeps the pages of its
// per-thread arenas after a burst of allocations is freed (a burst of 4,000
// streams left 20 MB resident that nothing held); Windows' heap gives free
// pages back by itself.
#pragma once

namespace vorn::platform {

void return_free_memory();

}  // namespace vorn::platform
