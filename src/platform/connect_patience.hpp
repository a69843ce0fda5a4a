// How long the system itself keeps trying a TCP connect: its own SYN
// retransmissions may give up before the caller's deadline (Linux stops
// after net.ipv4.tcp_syn_retries, about 3 s when that is 1; Windows after
// about 21 s), so a socket is told to keep trying at least as long as the
// caller means to wait, and the caller's deadline then decides.
#pragma once

#include <chrono>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace vorn::platform {

// SYN retransmissions (initial timeout 1 s, doubled each time) whose total
// covers `limit`: the least n with 2^(n+1) - 1 > limit seconds.
int syn_retries_covering(std::chrono::seconds limit);

// On an open, unconnected socket: keep retransmitting SYNs for at least
// `limit`. The error when the system refuses the setting.
std::error_code keep_connecting_for(asio::ip::tcp::socket& socket, std::chrono::seconds limit);

}  // namespace vorn::platform
