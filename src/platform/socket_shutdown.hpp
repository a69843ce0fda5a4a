// Shutting a socket down in both directions through its native handle, for
// a socket another object owns: the owner's reads and writes then end as if
// the peer had gone, and the owner still closes it.
#pragma once

#include <asio/ip/tcp.hpp>

namespace vorn::platform {

void shut_down_both_ways(asio::ip::tcp::socket::native_handle_type socket);

}  // namespace vorn::platform
