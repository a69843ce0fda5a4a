#include "platform/process.hpp"

namespace vorn::platform {

// Windows has no SIGPIPE: a write to a closed socket returns an error.
void prepare_process() {}

}  // namespace vorn::platform
