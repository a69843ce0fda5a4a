// One accepted tunnel connection: serving handshake, authentication message
// check, then the multiplexer in the server role. Streams are the client's
// to open; each accepted stream runs as a task of its own.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server/server_context.hpp"

namespace vorn::server {

// Where a stream's task runs when the connection already carries others: a
// strand on another worker, so that a connection with many streams is served
// by more than one thread. Given the connection's own executor.
using StreamPlacement = std::function<asio::any_io_executor(const asio::any_io_executor& connection)>;

// Runs on the connection's strand (the socket's executor); logs one line
// when the connection is authenticated, one per error and one when it ends,
// with its byte counts. A connection's only stream runs on its strand, beside
// the dispatcher; with `place` unset every stream does.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context,
                                       StreamPlacement place = {});

}  // namespace vorn::server
