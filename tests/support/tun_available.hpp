// Why a test that makes TUN interfaces cannot run here: it needs the private
// network namespace scripts/in-private-netns gives it, and /dev/net/tun.
// Linux only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorn::test {

inline bool in_private_netns() {
  const char* flag = std::getenv("VORN_IN_NETNS");
  return flag && std::string(flag) == "1";
}

// Empty when the test can run.
inline std::string tun_unavailable() {
  if (!in_private_netns()) return "needs the private network namespace";
  int probe = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (probe < 0) return std::string("/dev/net/tun cannot be opened: ") + std::strerror(errno);
  ::close(probe);
  return "";
}

}  // namespace vorn::test
