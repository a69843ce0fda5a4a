// Every console control event ends the client as Ctrl+C does: this test
// started again as a child installs the handler and an undo hook, then gets
// each event as Windows delivers it to the handler; the hook must have run
// and the process ended with status 0. (Wine cannot close a console window
// or log a user off, so the handler is called as Windows would call it.)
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

[[maybe_unused]] const bool kRunsAsChild = [] {
  wchar_t value[16] = {};
  if (::GetEnvironmentVariableW(kChildVariable, value, 16) == 0) return false;
  const DWORD event = static_cast<DWORD>(std::wcstoul(value, nullptr, 10));
  base::at_exit_undo([] { base::out_line("routes undone"); });
  end_on_console_events();
  // Installed: only a handler that is there can be taken out (and put back).
  if (!::SetConsoleCtrlHandler(&windows::console_event, FALSE)) std::_Exit(3);
  ::SetConsoleCtrlHandler(&windows::console_event, TRUE);
  windows::console_event(event);
  base::out_line("not ended");
  std::fflush(stdout);
  std::_Exit(2);
}();

struct ChildEnd {
  DWORD status = 0;
  std::string output;
};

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
    while (::ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0) end.output.append(buffer, n);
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
    EXPECT_EQ(output, "routes undone\n");
  }
}

}  // namespace
}  // namespace vorn::platform
