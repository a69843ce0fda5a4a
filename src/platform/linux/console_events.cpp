#include "platform/console_events.hpp"

namespace vorn::platform {

// SIGINT and SIGTERM are all there is; start-up waits for them.
void end_on_console_events() {}

}  // namespace vorn::platform
