// Keeping a socket from the programs this process starts. A listening
// socket a child inherited would hold its port after this process ended,
// for as long as the child runs (route.exe, netsh.exe under TUN mode).
#pragma once

#include <cstdint>

#include <asio/error_code.hpp>

namespace vorn::platform {

// Call right after open; sets `ec` on failure.
void keep_from_children(std::uintptr_t native_socket, asio::error_code& ec);

template <typename Socket>
void keep_from_children(Socket& socket, asio::error_code& ec) {
  keep_from_children(static_cast<std::uintptr_t>(socket.native_handle()), ec);
}

}  // namespace vorn::platform
