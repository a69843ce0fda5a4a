#include "platform/socket_inheritance.hpp"

#include <winsock2.h>
#include <windows.h>

namespace vorn::platform {

// Asio makes its sockets inheritable (WSASocketW without
// WSA_FLAG_NO_HANDLE_INHERIT).
void keep_from_children(std::uintptr_t native_socket, asio::error_code& ec) {
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(native_socket), HANDLE_FLAG_INHERIT, 0)) {
    ec = asio::error_code(static_cast<int>(GetLastError()), asio::system_category());
  }
}

}  // namespace vorn::platform
