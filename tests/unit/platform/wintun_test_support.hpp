// What the Windows adapter's tests share: waiting for a condition under a
// hang guard, the system's error texts, and the adapter's threads as the
// process lists them by name.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/error_code.hpp>

namespace vorn::platform::test {

using namespace std::chrono_literals;

// Only a guard against hangs; nothing is expected to take more than a
// fraction of it, even under Wine.
constexpr auto kHangGuard = 60s;

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::string os_text(DWORD error) {
  return asio::error_code(static_cast<int>(error), asio::system_category()).message();
}

// The names of this process's threads that are still running.
inline std::vector<std::wstring> thread_names() {
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetThreadDescriptionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  std::vector<std::wstring> names;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE || get_description == nullptr) return names;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    PWSTR description = nullptr;
    if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
      names.emplace_back(description);
      ::LocalFree(description);
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return names;
}

// How many of the adapter's packet threads run.
inline int adapter_threads() {
  int count = 0;
  for (const auto& name : thread_names()) {
    if (name == L"vorn-wintun-rx" || name == L"vorn-wintun-tx") ++count;
  }
  return count;
}

}  // namespace vorn::platform::test
