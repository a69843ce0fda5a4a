#include "platform/socket_abort.hpp"

#include <sys/socket.h>

namespace vorn::platform {

void close_with_reset(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  const ::linger abort_on_close{1, 0};
  // A socket that refuses still closes, only with a FIN.
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace vorn::platform
