// Ending the process. There is no orderly shutdown: output is flushed and the
// process ends at once, whatever other threads are doing.
#pragma once

#include <functional>

#include <string_view>

namespace vorn::base {

[[noreturn]] void exit_process(int status);

// Runs `undo` when the process ends through exit_process (or exit_fatal),
// before it ends: what the process changed outside itself (system routes)
// is put back even on a signal or a quit request. Hooks run once, in the
// order they were added, on the exiting thread.
void at_exit_undo(std::function<void()> undo);

// Writes "Error: " + debug_text to stderr and exits with status 1.
[[noreturn]] void exit_fatal(std::string_view debug_text);

}  // namespace vorn::base
