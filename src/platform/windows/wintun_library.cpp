#include "platform/windows/wintun_library.hpp"

#include <asio/error_code.hpp>

#include "base/output.hpp"
#include "base/printable.hpp"

namespace vorn::platform {
namespace {

// Fills `slot` with the entry point `name`, or says why it cannot.
template <typename Fn>
bool resolve(HMODULE module, const char* name, Fn& slot, std::string& error) {
  FARPROC address = ::GetProcAddress(module, name);
  if (address == nullptr) {
    error = "wintun: " + std::string(name) + ": " + windows_error_text(::GetLastError());
    return false;
  }
  // The table's types are the entry points' own: FARPROC is only a carrier.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return true;
}

// Why the library cannot be loaded, with what to do about it.
std::string load_failure(DWORD error) {
  if (error == ERROR_BAD_EXE_FORMAT) {
    return "wintun: wintun.dll is not the x86-64 (amd64) build: put the amd64 wintun.dll beside vorn-client.exe";
  }
  std::string text = "wintun: " + windows_error_text(error);
  if (error == ERROR_MOD_NOT_FOUND) text += " (wintun.dll belongs beside vorn-client.exe)";
  return text;
}

std::string narrow(const WCHAR* text) {
  if (text == nullptr) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string wintun_log_text(int level, const WCHAR* message) {
  const char* prefix = level >= 2 ? "tun: wintun error: " : level == 1 ? "tun: wintun warning: " : "tun: wintun: ";
  return prefix + base::printable(narrow(message));
}

namespace {

// The driver library's own account of what it does and why it fails, on
// any of its threads; one line each.
void WINAPI log_driver_line(int level, DWORD64, const WCHAR* message) {
  base::err_line(wintun_log_text(level, message));
}

}  // namespace

WintunLibrary::~WintunLibrary() {
  if (module != nullptr) ::FreeLibrary(module);
}

std::string windows_error_text(DWORD error) {
  return asio::error_code(static_cast<int>(error), asio::system_category()).message();
}

base::Result<std::shared_ptr<const WintunLibrary>, std::string> load_wintun_library() {
  auto library = std::make_shared<WintunLibrary>();
  // A library that cannot be loaded must not put a dialog in front of a
  // service or a console program; the previous mode comes back at once.
  DWORD previous_mode = 0;
  const bool mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode) != FALSE;
  // Only the copy beside the executable or in System32: the working
  // directory and the PATH folders are open to other users, and whatever
  // is loaded runs with the client's (an administrator's) rights.
  library->module =
      ::LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  const DWORD load_error = ::GetLastError();
  if (mode_set) ::SetThreadErrorMode(previous_mode, nullptr);
  if (library->module == nullptr) return base::fail(load_failure(load_error));

  std::string error;
  WintunLibrary& l = *library;
  const bool resolved = resolve(l.module, "WintunCreateAdapter", l.create_adapter, error) &&
                        resolve(l.module, "WintunOpenAdapter", l.open_adapter, error) &&
                        resolve(l.module, "WintunCloseAdapter", l.close_adapter, error) &&
                        resolve(l.module, "WintunGetAdapterLUID", l.get_adapter_luid, error) &&
                        resolve(l.module, "WintunGetRunningDriverVersion", l.get_running_driver_version, error) &&
                        resolve(l.module, "WintunDeleteDriver", l.delete_driver, error) &&
                        resolve(l.module, "WintunSetLogger", l.set_logger, error) &&
                        resolve(l.module, "WintunStartSession", l.start_session, error) &&
                        resolve(l.module, "WintunEndSession", l.end_session, error) &&
                        resolve(l.module, "WintunGetReadWaitEvent", l.get_read_wait_event, error) &&
                        resolve(l.module, "WintunReceivePacket", l.receive_packet, error) &&
                        resolve(l.module, "WintunReleaseReceivePacket", l.release_receive_packet, error) &&
                        resolve(l.module, "WintunAllocateSendPacket", l.allocate_send_packet, error) &&
                        resolve(l.module, "WintunSendPacket", l.send_packet, error);
  // The table unloads the library when it goes.
  if (!resolved) return base::fail(std::move(error));
  l.set_logger(&log_driver_line);
  return std::shared_ptr<const WintunLibrary>(std::move(library));
}

}  // namespace vorn::platform
