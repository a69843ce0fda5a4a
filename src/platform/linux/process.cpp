/*
 * Ignores SIGPIPE process-wide, so such a write returns EPIPE instead.
 */
#include "platform/process.hpp"

#include <csignal>

namespace vorn::platform {

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vorn::platform
