// A connected pair of Unix stream sockets whose reading end (first) already
// holds `wire`, written through the other end (second). The buffers are made
// large enough for any input a fuzz target builds.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/bytes.hpp"

namespace vorn::fuzz {

inline std::pair<int, int> preloaded_socketpair(base::ByteSpan wire) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  const int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < wire.size()) {
    const auto n = ::write(fds[1], wire.data() + sent, wire.size() - sent);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  return {fds[0], fds[1]};
}

}  // namespace vorn::fuzz
