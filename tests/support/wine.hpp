// Whether a Windows test runs under Wine, for the few checks Wine cannot
// answer the way Windows does (the test says so and skips only those).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace vorn::test {

inline bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace vorn::test
