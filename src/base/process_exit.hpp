// Ending the process. There is no orderly shutdown: output is flushed and the
// process ends at once, whatever other threads are doing.
#pragma once

#include <string_view>

namespace vorn::base {

[[noreturn]] void exit_process(int status);

// Writes "Error: " + debug_text to stderr and exits with status 1.
[[noreturn]] void exit_fatal(std::string_view debug_text);

}  // namespace vorn::base
