// A library that must never be loaded: the stand-in for a DLL another user
// planted where OpenSSL would look for a provider module. Loading it leaves
// the file named by VORN_PLANTED_MARKER.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"VORN_PLANTED_MARKER", marker, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}

// What OpenSSL looks up in a provider module; it refuses to start.
extern "C" __declspec(dllexport) int OSSL_provider_init(const void*, const void*, const void**, void**) { return 0; }
