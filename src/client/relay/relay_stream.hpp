// What the relays ask of the application's side of a flow: an Asio async
// stream (async_read_some / async_write_some on the connection's strand)
// that can end its sending half with a FIN, close, and close with a reset
// instead (linger 0), as a tcp::socket does. TUN mode's TCP streams are the
// other kind.
#pragma once

#include <type_traits>

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>

#include "platform/socket_abort.hpp"

namespace vorn::client {

template <typename Stream>
concept RelayStream = requires(Stream& s, asio::error_code& ec) {
  s.get_executor();
  s.shutdown(asio::socket_base::shutdown_send, ec);
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
};

// A reset instead of a FIN: the peer sees the transfer fail, as it would
// with a direct connection whose other end vanished. A kernel socket gets
// the system's abortive close; a TUN stream has the stack send RST.
template <RelayStream Stream>
void reset_stream(Stream& stream) {
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    platform::close_with_reset(stream);
  } else {
    asio::error_code ignored;
    stream.set_option(asio::socket_base::linger(true, 0), ignored);
    stream.close(ignored);
  }
}

// A relay's writes to the application are whatever the other side sent, often
// small and one after another (a greeting after the proxy's reply, a header
// then its body); with Nagle's algorithm each waits for the application's
// delayed ACK of the one before. Streams that are not kernel sockets send at
// once anyway.
template <RelayStream Stream>
void send_small_writes_at_once(Stream& stream) {
  if constexpr (requires(asio::error_code & ec) { stream.set_option(asio::ip::tcp::no_delay(true), ec); }) {
    asio::error_code ignored;  // a socket that refuses keeps relaying, only later
    stream.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
}

}  // namespace vorn::client
