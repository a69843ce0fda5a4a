// Windows calls the handler on a thread of its own and, for a closed window,
// logoff or shutdown, ends the process a few seconds later whatever the
// handler does: the undo (IP Helper calls, no tool starts) fits in that.
// A console program that has user32.dll loaded (this one has) is told of
// logoff and shutdown only as a window is, so a hidden window of its own
// listens for the end of the session too.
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

LRESULT CALLBACK session_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION && wparam != FALSE) base::exit_process(0);
  return ::DefWindowProcW(window, message, wparam, lparam);
}

namespace {

DWORD WINAPI session_thread(void*) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = &session_window;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = kSessionWindowClass;
  if (::RegisterClassW(&window_class) == 0) return 0;
  // Top-level (never shown): a message-only window gets no broadcasts.
  if (::CreateWindowExW(0, kSessionWindowClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, window_class.hInstance,
                        nullptr) == nullptr) {
    return 0;
  }
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace
}  // namespace windows

void end_on_console_events() {
  ::SetConsoleCtrlHandler(&windows::console_event, TRUE);
  if (HANDLE thread = ::CreateThread(nullptr, 0, &windows::session_thread, nullptr, 0, nullptr)) ::CloseHandle(thread);
}

}  // namespace vorn::platform
