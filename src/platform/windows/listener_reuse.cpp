/*
 * Does nothing here: neither the acceptor nor the error code is touched.
 */
#include "platform/listener_reuse.hpp"

namespace vorn::platform {

void reuse_listener_address(asio::ip::tcp::acceptor&, asio::error_code&) {}

}  // namespace vorn::platform
