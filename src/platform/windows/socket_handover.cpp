#include "platform/socket_handover.hpp"

#include <winsock2.h>

namespace vorn::platform {

std::optional<asio::ip::tcp::socket> hand_over_socket(asio::ip::tcp::socket& socket,
                                                      const asio::any_io_executor& executor) {
  asio::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const auto handle = socket.release(ec);
  if (ec) return std::nullopt;
  asio::ip::tcp::socket moved(executor);
  moved.assign(protocol, handle, ec);
  if (!ec) return moved;
  // The new reactor refused it: back to the old one, or closed when even
  // that fails, so the descriptor is never lost.
  socket.assign(protocol, handle, ec);
  if (ec) ::closesocket(handle);
  return std::nullopt;
}

}  // namespace vorn::platform
