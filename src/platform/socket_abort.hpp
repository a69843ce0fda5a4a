// An abortive close: the socket goes with a reset (SO_LINGER on, zero
// timeout) instead of a FIN, so its peer learns the transfer broke off.
// Set through the native handle, not Asio's option: Asio switches a linger
// it set itself off again when its socket object is destroyed.
#pragma once

#include <asio/ip/tcp.hpp>

namespace vorn::platform {

// Does nothing for a socket already closed.
void close_with_reset(asio::ip::tcp::socket& socket);

}  // namespace vorn::platform
