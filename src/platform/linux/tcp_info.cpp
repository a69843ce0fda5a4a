#include "platform/tcp_info.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vorn::platform {

std::optional<std::chrono::microseconds> tcp_round_trip(asio::ip::tcp::socket& socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (info.tcpi_rtt == 0) return std::nullopt;
  return std::chrono::microseconds(info.tcpi_rtt);
}

}  // namespace vorn::platform
