// Windows calls the handler on a thread of its own and, for a closed window,
// logoff or shutdown, ends the process a few seconds later whatever the
// handler does: the undo (IP Helper calls, no tool starts) fits in that.
#include "platform/windows/console_events.hpp"

#include "base/process_exit.hpp"
#include "platform/console_events.hpp"

namespace vorn::platform {
namespace windows {

BOOL WINAPI console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: base::exit_process(0);
    default: return FALSE;
  }
}

}  // namespace windows

void end_on_console_events() { ::SetConsoleCtrlHandler(&windows::console_event, TRUE); }

}  // namespace vorn::platform
