// The connections a killed TUN run leaves open: programs' TCP sockets with
// the adapter's address as their source. The adapter is gone with the run,
// so their segments follow the default route out of the physical link with
// a source no one routes back, and they hang until the kernel gives up
// (about a quarter of an hour). The next start aborts them.
#pragma once

#include <asio/ip/address_v4.hpp>

namespace vorn::platform {

// Aborts every TCP socket whose local address is `address` (sock_diag
// SOCK_DESTROY): the program sees the connection aborted and the peer gets a
// reset. Best effort; returns how many were aborted.
int abort_stale_connections(asio::ip::address_v4 address);

}  // namespace vorn::platform
