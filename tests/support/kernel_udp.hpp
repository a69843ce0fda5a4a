#pragma once

// A kernel IPv4 UDP socket for tests of the TUN path (Linux): bound to an
// address of the test's namespace, each receive bounded by a hang guard.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "tun/ip_packet.hpp"

namespace vorn::test {

inline sockaddr_in ipv4_socket_address(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

class KernelUdp {
 public:
  KernelUdp(const std::string& address, std::chrono::seconds receive_guard, std::uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = ipv4_socket_address(address, port);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval guard{static_cast<time_t>(receive_guard.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    // Room for a burst the test reads only afterwards.
    int room = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  }
  KernelUdp(const KernelUdp&) = delete;
  KernelUdp& operator=(const KernelUdp&) = delete;
  ~KernelUdp() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool bound() const { return bound_; }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
  }
  bool send_to(const std::string& address, std::uint16_t port, const base::Bytes& payload) {
    sockaddr_in a = ipv4_socket_address(address, port);
    return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(payload.size());
  }
  // The payload and its sender, or nothing within the guard.
  std::optional<std::pair<base::Bytes, tun::Ipv4Endpoint>> receive() {
    base::Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return std::pair{buffer, tun::Ipv4Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
  }

 private:
  int fd_;
  bool bound_ = false;
};

}  // namespace vorn::test
