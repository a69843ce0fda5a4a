/*
 * Writes a whole buffer to a socket and reports a socket error or a short count as a
 * HandshakeError whose text starts with "I/O: ".
 */
#include "server/handshake_error.hpp"

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"
#include "cloak/io_error.hpp"

namespace vorn::server {

asio::awaitable<base::Status<HandshakeError>> send_all(asio::ip::tcp::socket& socket, base::ByteSpan bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), base::use_tuple);
  if (ec) co_return base::fail(HandshakeError{"I/O: " + cloak::IoError::from(ec).message});
  // async_write succeeds only once everything is written, so this is a backstop.
  if (n != bytes.size()) co_return base::fail(HandshakeError{"I/O: " + cloak::IoError::write_zero().message});
  co_return base::Unit{};
}

}  // namespace vorn::server
