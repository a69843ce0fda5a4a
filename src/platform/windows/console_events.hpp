// The console control handler itself, for tests to call as Windows would.
#pragma once

#include <windows.h>

namespace vorn::platform::windows {

// Ends the process through base::exit_process for CTRL_C, CTRL_BREAK,
// CTRL_CLOSE, CTRL_LOGOFF and CTRL_SHUTDOWN; FALSE for anything else.
BOOL WINAPI console_event(DWORD event);

}  // namespace vorn::platform::windows
