// TCP keep-alive with a chosen idle time and probe interval on one socket.
// Each system has its own knobs for this (socket options on Unix, an ioctl
// on Windows); callers stay free of system headers.
#pragma once

#include <chrono>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace vorn::platform {

// Turns keep-alive on: the first probe after `idle` without traffic, then
// one every `interval`; a zero interval keeps the system's own. Returns the
// first failure (the socket may then be partly configured).
std::error_code set_tcp_keepalive(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                                  std::chrono::milliseconds interval);

}  // namespace vorn::platform
