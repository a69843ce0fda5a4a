#include "platform/socket_abort.hpp"

namespace vorn::platform {

// winsock2.h comes in through asio. Winsock's LINGER has u_short fields and
// takes its value as a char pointer; a zero timeout makes closesocket a
// hard close, which sends RST.
void close_with_reset(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  const LINGER abort_on_close{1, 0};
  // A socket that refuses still closes, only with a FIN.
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                     sizeof abort_on_close);
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace vorn::platform
