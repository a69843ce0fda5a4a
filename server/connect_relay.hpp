// A Connect stream: TCP to the request's target (each resolved address in
// turn, bounded by the connect timeout), the request's initial data first,
// then bytes both ways with half-close. A failed connect or a broken side
// resets the stream, and a broken side (a client that reset or went, even
// after its FIN) closes the target with a reset; a clean end on both sides
// finishes it with FIN.
#pragma once

#include <asio/awaitable.hpp>

#include "cloak/mux_stream.hpp"
#include "cloak/vflow_types.hpp"
#include "server/connection_state.hpp"

namespace vorn::server {

// Runs on the connection's strand; the caller drops the stream afterwards
// (a reset, unless both directions ended cleanly).
asio::awaitable<void> serve_connect(cloak::MuxStream& stream, const cloak::VflowRequest& request,
                                    ConnectionState& connection);

}  // namespace vorn::server
