// Every console control event ends the client as Ctrl+C does: this test
// started again as a child installs the handler and an undo hook, then gets
// each event as Windows delivers it to the handler, or the end of the
// session at its hidden window; the hook must have run and the process
// ended with status 0. (Wine cannot close a console window or log a user
// off, so the handler is called, and the window sent to, as Windows would.
// Wine also passes a window's end of session to the console handler, so
// there the window case holds even without the window's own handling.)
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/output.hpp"
#include "base/process_exit.hpp"
#include "platform/console_events.hpp"
#include "platform/windows/console_events.hpp"

namespace vorn::platform {
namespace {

constexpr const wchar_t* kChildVariable = L"VORN_CONSOLE_EVENT_CHILD";
// Not a console event: the child waits to be told the session ends.
constexpr DWORD kEndSession = 100;

[[maybe_unused]] const bool kRunsAsChild = [] {
  wchar_t value[16] = {};
  if (::GetEnvironmentVariableW(kChildVariable, value, 16) == 0) return false;
  const DWORD event = static_cast<DWORD>(std::wcstoul(value, nullptr, 10));
  base::at_exit_undo([] { base::out_line("routes undone"); });
  end_on_console_events();
  // Installed: only a handler that is there can be taken out (and put back).
  if (!::SetConsoleCtrlHandler(&windows::console_event, FALSE)) std::_Exit(3);
  ::SetConsoleCtrlHandler(&windows::console_event, TRUE);
  if (event == kEndSession) {
    base::out_line("ready");
    std::fflush(stdout);
    ::Sleep(60000);
    std::_Exit(4);
  }
  windows::console_event(event);
  base::out_line("not ended");
  std::fflush(stdout);
  std::_Exit(2);
}();

struct ChildEnd {
  DWORD status = 0;
  std::string output;
};

struct Found {
  DWORD pid;
  HWND window = nullptr;
};

BOOL CALLBACK find_session_window(HWND window, LPARAM parameter) {
  auto* found = reinterpret_cast<Found*>(parameter);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  if (pid == found->pid && std::wstring(name) == windows::kSessionWindowClass) {
    found->window = window;
    return FALSE;
  }
  return TRUE;
}

// Once the child says it is ready: its session window, as Windows finds it
// to send the end of the session.
void end_session_of(DWORD pid) {
  Found found{pid};
  for (int attempt = 0; attempt < 500 && found.window == nullptr; ++attempt) {
    ::EnumWindows(&find_session_window, reinterpret_cast<LPARAM>(&found));
    if (found.window == nullptr) ::Sleep(10);
  }
  if (found.window == nullptr) return;
  DWORD_PTR answer = 0;
  ::SendMessageTimeoutW(found.window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  ::SendMessageTimeoutW(found.window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
}

ChildEnd run_child(DWORD event) {
  ::SetEnvironmentVariableW(kChildVariable, std::to_wstring(event).c_str());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ::CreatePipe(&read, &write, &inherit, 0);
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = write;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  PROCESS_INFORMATION process{};
  ChildEnd end;
  if (::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &process)) {
    ::CloseHandle(write);
    char buffer[256];
    DWORD n = 0;
    bool told = false;
    while (::ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      end.output.append(buffer, n);
      if (event == kEndSession && !told && end.output.find("ready") != std::string::npos) {
        told = true;
        end_session_of(process.dwProcessId);
      }
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &end.status);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  } else {
    ::CloseHandle(write);
    end.status = 0xFFFFFFFF;
  }
  ::CloseHandle(read);
  ::SetEnvironmentVariableW(kChildVariable, nullptr);
  return end;
}

TEST(ConsoleEvents, EachEndsTheProcessAfterTheUndo) {
  const struct {
    const char* name;
    DWORD event;
  } events[] = {
      {"Ctrl+C", CTRL_C_EVENT},      {"Ctrl+Break", CTRL_BREAK_EVENT},  {"console window closed", CTRL_CLOSE_EVENT},
      {"logoff", CTRL_LOGOFF_EVENT}, {"shutdown", CTRL_SHUTDOWN_EVENT},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.name);
    const ChildEnd end = run_child(e.event);
    EXPECT_EQ(end.status, 0u);
    std::string output = end.output;
    std::erase(output, '\r');  // the console's line ends
    EXPECT_EQ(output, e.event == kEndSession ? "ready\nroutes undone\n" : "routes undone\n");
  }
}

}  // namespace
}  // namespace vorn::platform
