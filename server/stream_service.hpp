// One stream the client opened: reads and decodes its VFLOW request, then
// serves it as a Connect relay or a UDP association. A bad request, or a
// user or server at its limit of streams, target sockets or associations,
// resets the stream, with the reason in the server's log.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "cloak/mux_stream.hpp"
#include "server/connection_state.hpp"

namespace vorn::server {

// One task per stream, spawned as soon as the stream is accepted.
asio::awaitable<void> serve_stream(cloak::MuxStream stream, std::shared_ptr<ConnectionState> connection);

}  // namespace vorn::server
