/*
 * Switches keep-alive on, then sets the idle time and, if one is given, the probe interval,
 * stopping at the first option the kernel refuses.
 */
#include "platform/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace vorn::platform {
namespace {

// The kernel counts in whole seconds and refuses zero.
int whole_seconds(std::chrono::milliseconds d) {
  // Rounds up: 1500 ms gives 2499 / 1000 = 2, and 0 ms gives 0, which the next line raises to 1.
  const auto s = (d.count() + 999) / 1000;
  return s < 1 ? 1 : static_cast<int>(s);
}

std::error_code set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code set_tcp_keepalive(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                                  std::chrono::milliseconds interval) {
  const int fd = socket.native_handle();
  if (auto ec = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return ec;
  if (auto ec = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(idle))) return ec;
  if (interval.count() > 0) return set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, whole_seconds(interval));
  return {};
}

}  // namespace vorn::platform
