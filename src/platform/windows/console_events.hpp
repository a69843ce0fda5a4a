// The console control handler and the session window, for tests to reach
// as Windows would.
#pragma once

#include <windows.h>

namespace vorn::platform::windows {

// Ends the process through base::exit_process for CTRL_C, CTRL_BREAK,
// CTRL_CLOSE, CTRL_LOGOFF and CTRL_SHUTDOWN; FALSE for anything else.
BOOL WINAPI console_event(DWORD event);

// The hidden window that hears of logoff and shutdown: WM_ENDSESSION ends
// the process the same way.
inline constexpr const wchar_t* kSessionWindowClass = L"vorn session end";
LRESULT CALLBACK session_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace vorn::platform::windows
