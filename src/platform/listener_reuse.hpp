// Address reuse for a listening socket. On Unix SO_REUSEADDR lets a restarted
// listener take its port while old connections linger, and the system still
// keeps two live listeners apart. On Windows the same flag would let another
// process take a port that is in use, so there it stays off.
#pragma once

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

namespace vorn::platform {

// Call between open and bind; sets `ec` on failure.
void reuse_listener_address(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec);

}  // namespace vorn::platform
