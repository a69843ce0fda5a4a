/*
 * Sets close-on-exec on a socket, so a program started through exec does not inherit it.
 */
#include "platform/socket_inheritance.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vorn::platform {

void keep_from_children(std::uintptr_t native_socket, asio::error_code& ec) {
  const int fd = static_cast<int>(native_socket);
  const int flags = ::fcntl(fd, F_GETFD);
  // F_SETFD replaces the whole flag set, so the flags just read are carried over.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    // Written only on failure; success leaves the caller's earlier value in ec.
    ec = asio::error_code(errno, asio::system_category());
  }
}

}  // namespace vorn::platform
