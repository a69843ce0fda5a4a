/*
 * Sets SO_REUSEADDR on an already open acceptor and reports failure only through `ec`.
 */
#include "platform/listener_reuse.hpp"

namespace vorn::platform {

void reuse_listener_address(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec) {
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
}

}  // namespace vorn::platform
