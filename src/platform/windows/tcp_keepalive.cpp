#include "platform/tcp_keepalive.hpp"

// After asio, which brings in winsock2.h in the order Windows needs.
#include <mstcpip.h>

namespace vorn::platform {
namespace {

// Windows' own default probe interval; SIO_KEEPALIVE_VALS always sets one.
constexpr ULONG kSystemIntervalMs = 1000;

ULONG clamp_ms(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  if (d.count() > 0xffffffffLL) return 0xffffffffUL;
  return static_cast<ULONG>(d.count());
}

}  // namespace

std::error_code set_tcp_keepalive(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                                  std::chrono::milliseconds interval) {
  std::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return ec;
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = clamp_ms(idle);
  values.keepaliveinterval = interval.count() > 0 ? clamp_ms(interval) : kSystemIntervalMs;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) == SOCKET_ERROR)
    return {::WSAGetLastError(), std::system_category()};
  return {};
}

}  // namespace vorn::platform
