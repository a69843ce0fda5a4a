#include "platform/console_write.hpp"

#include <io.h>
#include <windows.h>

#include <string>

namespace vorn::platform {

bool write_to_console(std::FILE* stream, std::string_view text) {
  const auto os_handle = _get_osfhandle(_fileno(stream));
  if (os_handle == -1) return false;
  HANDLE console = reinterpret_cast<HANDLE>(os_handle);
  DWORD mode = 0;
  if (!GetConsoleMode(console, &mode)) return false;
  if (text.empty()) return true;
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  // Not UTF-8 after all: the bytes are better than nothing.
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  const wchar_t* next = wide.data();
  DWORD left = static_cast<DWORD>(wide.size());
  while (left > 0) {
    DWORD written = 0;
    // A console that went away loses the line, as a closed pipe does.
    if (!WriteConsoleW(console, next, left, &written, nullptr) || written == 0) break;
    next += written;
    left -= written;
  }
  return true;
}

}  // namespace vorn::platform
