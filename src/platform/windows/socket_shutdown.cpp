#include "platform/socket_shutdown.hpp"

namespace vorn::platform {

// winsock2.h comes in through asio.
void shut_down_both_ways(asio::ip::tcp::socket::native_handle_type socket) { ::shutdown(socket, SD_BOTH); }

}  // namespace vorn::platform
