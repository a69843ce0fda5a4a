// Handing a connected socket to another io_context: the descriptor leaves
// the reactor it was registered with and joins the one under `executor`.
#pragma once

#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

namespace vorn::platform {

// The same connection as a socket on `executor`, `socket` left closed; or
// nullopt with `socket` as it was, open, when this system cannot release a
// socket from its reactor (Windows before 8.1). No operation may be pending
// on `socket`.
std::optional<asio::ip::tcp::socket> hand_over_socket(asio::ip::tcp::socket& socket,
                                                      const asio::any_io_executor& executor);

}  // namespace vorn::platform
