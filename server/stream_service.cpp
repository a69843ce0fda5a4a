#include "server/stream_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cloak/vflow_codec.hpp"
#include "server/connect_relay.hpp"
#include "server/resource_limits.hpp"
#include "server/udp_association.hpp"

namespace vorn::server {

asio::awaitable<void> serve_stream(cloak::MuxStream stream, std::shared_ptr<ConnectionState> connection) {
  // Dropping the handle without FIN resets the stream.
  if (connection->context().config.faults.reset_streams) co_return;
  ResourceLimits& limits = *connection->context().limits;
  auto held = limits.take(Held::Stream, connection->user());
  if (!held) {
    connection->log_stream(stream.id(), "refused: " + held.error().message(Held::Stream));
    co_return;
  }
  // The OPEN frame's payload, the request, is the stream's first chunk.
  auto first = co_await stream.read();
  if (!first.is_data()) co_return;
  connection->count_received(first.chunk().size());
  auto request = cloak::decode_request(first.chunk().bytes());
  if (!request) {
    connection->log_stream(stream.id(), "bad request: " + request.error().message());
    co_return;
  }
  // The socket counts from its name lookup on: a lookup may end in one.
  const Held kind = request->command == cloak::VflowCommand::Connect ? Held::TargetSocket : Held::Association;
  auto socket = limits.take(kind, connection->user());
  if (!socket) {
    connection->log_stream(stream.id(), "refused: " + socket.error().message(kind));
    co_return;
  }
  if (request->command == cloak::VflowCommand::Connect) {
    co_await serve_connect(stream, *request, *connection);
    co_return;
  }
  // An association lives with its connection's others, on its strand.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here == connection->strand()) {
    co_await serve_udp_associate(stream, connection);
    co_return;
  }
  co_await asio::co_spawn(connection->strand(), serve_udp_associate(stream, connection), asio::use_awaitable);
}

}  // namespace vorn::server
