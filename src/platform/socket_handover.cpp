#include "platform/socket_handover.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace vorn::platform {
namespace {

void close_native(asio::ip::tcp::socket::native_handle_type handle) {
#ifdef _WIN32
  ::closesocket(handle);
#else
  ::close(handle);
#endif
}

}  // namespace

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
  if (ec) close_native(handle);
  return std::nullopt;
}

}  // namespace vorn::platform
