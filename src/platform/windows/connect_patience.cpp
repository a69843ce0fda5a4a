#include "platform/connect_patience.hpp"

#include <algorithm>

// After asio, which brings in winsock2.h in the order Windows needs.
#include <mstcpip.h>

namespace vorn::platform {

std::error_code keep_connecting_for(asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  // Windows starts at 3 s and retransmits twice (about 21 s in all); the
  // same schedule as Linux's keeps one rule for both.
  TCP_INITIAL_RTO_PARAMETERS parameters{};
  parameters.Rtt = 1000;
  parameters.MaxSynRetransmissions = static_cast<UCHAR>(std::clamp(syn_retries_covering(limit), 1, 250));
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0, &returned,
                 nullptr, nullptr) == SOCKET_ERROR)
    return {::WSAGetLastError(), std::system_category()};
  return {};
}

}  // namespace vorn::platform
