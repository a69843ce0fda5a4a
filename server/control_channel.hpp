// Stream 0 of a served connection: the server's Caps first (subject to the
// fault switches), then the client's Caps reply, HeartbeatPing answered with
// a HeartbeatPong of the same token, AssocClose ending that association.
// Other control frames are read and ignored.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "cloak/vflow_types.hpp"
#include "server/connection_state.hpp"

namespace vorn::server {

// The server's stream limit per connection, also advertised in Caps.
inline constexpr std::size_t kServerStreamLimit = 1024;

cloak::Caps server_caps(const ServerConfig& config);

// Runs on the connection's strand until the multiplexer ends.
asio::awaitable<void> serve_control(std::shared_ptr<ConnectionState> connection);

}  // namespace vorn::server
