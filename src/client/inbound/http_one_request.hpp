// The program's side of a plain proxy request, for the relays: the socket,
// whose reads end where the request ends. Bytes after it (another request,
// perhaps for another origin) are read and dropped, never relayed, while
// the origin's answer goes on to the program; the program's FIN still ends
// the upload as usual.
#pragma once

#include <cstdint>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/destination.hpp"
#include "client/inbound/http_message_end.hpp"
#include "client/relay/direct_connect.hpp"
#include "cloak/mux_stream.hpp"

namespace vorn::client {

class HttpOneRequest {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  HttpOneRequest(asio::ip::tcp::socket& socket, HttpMessageEnd end) : socket_(socket), end_(end) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
        ReadOp{*this, *asio::buffer_sequence_begin(buffers)}, token, socket_);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  void shutdown(asio::socket_base::shutdown_type what, asio::error_code& ec) { socket_.shutdown(what, ec); }
  template <typename Option>
  void set_option(const Option& option, asio::error_code& ec) {
    socket_.set_option(option, ec);
  }
  void close(asio::error_code& ec) { socket_.close(ec); }
  void cancel(asio::error_code& ec) { socket_.cancel(ec); }

 private:
  struct ReadOp {
    HttpOneRequest& self;
    asio::mutable_buffer buffer;
    bool started = false;

    template <typename Self>
    void operator()(Self& op, asio::error_code ec = {}, std::size_t n = 0) {
      if (started) {
        if (ec) return op.complete(ec, 0);
        const auto* data = static_cast<const std::uint8_t*>(buffer.data());
        if (const std::size_t kept = self.end_.consume({data, n}); kept > 0) return op.complete(ec, kept);
        // Past the request's end: dropped; read on for the program's end.
      }
      started = true;
      self.socket_.async_read_some(buffer, std::move(op));
    }
  };

  asio::ip::tcp::socket& socket_;
  HttpMessageEnd end_;
};

// connect_direct for a plain request: `pending` opens it, `end` says where
// it ends. Closes both sides when the relay ends.
asio::awaitable<DirectStatus> connect_direct_one_request(asio::any_io_executor blocking,
                                                         const base::Destination& target, std::uint16_t port,
                                                         asio::ip::tcp::socket& app, base::Bytes pending,
                                                         HttpMessageEnd end);

// relay_tunnel for a plain request whose opening bytes the stream has taken.
asio::awaitable<DirectStatus> relay_tunnel_one_request(asio::ip::tcp::socket& app, cloak::MuxStream& stream,
                                                       HttpMessageEnd end);

}  // namespace vorn::client
