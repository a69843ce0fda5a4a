// One accepted tunnel connection: serving handshake, authentication message
// check, then the multiplexer in the server role. Streams are the client's
// to open; each accepted stream runs as a task of its own.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server/server_context.hpp"

namespace vorn::server {

// Runs on the connection's strand (the socket's executor); logs one line
// when the connection is authenticated, one per error and one when it ends,
// with its byte counts.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context);

}  // namespace vorn::server
