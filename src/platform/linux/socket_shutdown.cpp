/*
 * Leaves the descriptor open and drops shutdown's result, reporting no failure.
 */
#include "platform/socket_shutdown.hpp"

#include <sys/socket.h>

namespace vorn::platform {

void shut_down_both_ways(asio::ip::tcp::socket::native_handle_type socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace vorn::platform
