#include "platform/connect_patience.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vorn::platform {

std::error_code keep_connecting_for(asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  // The kernel takes 1 to 127.
  const int count = std::clamp(syn_retries_covering(limit), 1, 127);
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_SYNCNT, &count, sizeof count) != 0)
    return {errno, std::system_category()};
  return {};
}

}  // namespace vorn::platform
