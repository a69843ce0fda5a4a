// The Wintun user-mode library, loaded at run time: the table of the entry
// points the adapter uses, resolved all at once so that a library missing
// any of them is refused before anything is created. The last holder of the
// table unloads the library.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

#include <memory>
#include <string>

#include "base/result.hpp"

namespace vorn::platform {

// Opaque to us; only the library looks inside.
using WintunAdapterHandle = void*;
using WintunSessionHandle = void*;

using WintunLoggerCallback = void(WINAPI*)(int level, DWORD64 timestamp, const WCHAR* message);

using WintunCreateAdapterFn = WintunAdapterHandle(WINAPI*)(const WCHAR* name, const WCHAR* tunnel_type,
                                                           const GUID* requested_guid);
using WintunOpenAdapterFn = WintunAdapterHandle(WINAPI*)(const WCHAR* name);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapterHandle adapter);
using WintunGetAdapterLuidFn = void(WINAPI*)(WintunAdapterHandle adapter, NET_LUID* luid);
// Major version in the upper 16 bits, minor in the lower; zero on failure,
// with the reason in the thread's last error.
using WintunGetRunningDriverVersionFn = DWORD(WINAPI*)();
using WintunDeleteDriverFn = BOOL(WINAPI*)();
using WintunSetLoggerFn = void(WINAPI*)(WintunLoggerCallback callback);
using WintunStartSessionFn = WintunSessionHandle(WINAPI*)(WintunAdapterHandle adapter, DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WintunSessionHandle session);
// The event is the session's own: signalled when packets wait to be read.
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WintunSessionHandle session);
// Null with ERROR_NO_MORE_ITEMS when nothing waits; any other last error
// means the session is unusable. The packet stays the library's until
// released.
using WintunReceivePacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD* size);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);
// Null when the ring has no room (or on another error); the packet is ours
// to fill until submitted.
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD size);
using WintunSendPacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);

struct WintunLibrary {
  WintunLibrary() = default;
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;
  ~WintunLibrary();

  HMODULE module = nullptr;
  WintunCreateAdapterFn create_adapter = nullptr;
  WintunOpenAdapterFn open_adapter = nullptr;
  WintunCloseAdapterFn close_adapter = nullptr;
  WintunGetAdapterLuidFn get_adapter_luid = nullptr;
  WintunGetRunningDriverVersionFn get_running_driver_version = nullptr;
  WintunDeleteDriverFn delete_driver = nullptr;
  WintunSetLoggerFn set_logger = nullptr;
  WintunStartSessionFn start_session = nullptr;
  WintunEndSessionFn end_session = nullptr;
  WintunGetReadWaitEventFn get_read_wait_event = nullptr;
  WintunReceivePacketFn receive_packet = nullptr;
  WintunReleaseReceivePacketFn release_receive_packet = nullptr;
  WintunAllocateSendPacketFn allocate_send_packet = nullptr;
  WintunSendPacketFn send_packet = nullptr;
};

// The system's text for a Windows error code.
std::string windows_error_text(DWORD error);

// A line of the driver library's logger as it is printed: "tun: wintun: ",
// "tun: wintun warning: " or "tun: wintun error: " and the message.
std::string wintun_log_text(int level, const WCHAR* message);

// Loads wintun.dll from the executable's folder or System32, never from
// anywhere else, resolves every entry point and routes the library's log
// lines to standard error.
// Errors are "wintun: " and the cause.
base::Result<std::shared_ptr<const WintunLibrary>, std::string> load_wintun_library();

}  // namespace vorn::platform
