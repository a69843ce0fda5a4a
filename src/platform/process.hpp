// Process-wide settings the operating system needs before anything runs.
#pragma once

namespace vorn::platform {

// Writes to a closed pipe or socket must fail with an error, not kill the
// process (Unix SIGPIPE). No-op where the OS has no such signal.
void prepare_process();

}  // namespace vorn::platform
