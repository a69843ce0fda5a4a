#include "client/inbound/mixed_inbound.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/env_switch.hpp"
#include "base/output.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/relay_status.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using base::use_tuple;

void close_quietly(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace

asio::awaitable<Sniffed> sniff_first_byte(tcp::socket& socket) {
  std::array<std::uint8_t, 1> byte{};
  asio::steady_timer timer(socket.get_executor(), kSniffTimeout);
  // use_tuple delivers errors as values, so a failed receive also ends the race instead of leaving
  // it to the timer. Peeking keeps the byte in place for the handler, which reads the protocol
  // from its start.
  auto result = co_await (socket.async_receive(asio::buffer(byte), tcp::socket::message_peek, use_tuple) ||
                          timer.async_wait(use_tuple));
  if (result.index() == 1) co_return Sniffed::Unrecognised;  // nothing within the time-out
  auto [ec, n] = std::get<0>(result);
  if (ec == asio::error::eof || ec == asio::error::shut_down || (!ec && n == 0)) co_return Sniffed::Closed;
  if (ec) co_return Sniffed::Unrecognised;
  if (byte[0] == 0x05) co_return Sniffed::Socks5;
  // An upper-case letter, such as the G of GET, is taken as the start of an HTTP method.
  if (byte[0] >= 'A' && byte[0] <= 'Z') co_return Sniffed::Http;
  co_return Sniffed::Unrecognised;
}

asio::awaitable<void> handle_inbound_connection(std::shared_ptr<InboundContext> ctx, tcp::socket socket,
                                                tcp::endpoint peer) {
  const auto peer_ip = peer.address();
  if (ctx->backoff->refuses(peer_ip) || !ctx->active->load()) {
    close_quietly(socket);
    co_return;
  }

  ProtocolHandler* handler = nullptr;
  switch (co_await sniff_first_byte(socket)) {
    case Sniffed::Closed: close_quietly(socket); co_return;
    case Sniffed::Unrecognised:
      close_quietly(socket);
      // Timeouts, read errors and unknown first bytes count against the address; a client that
      // merely closed does not.
      ctx->backoff->count_error(peer_ip);
      co_return;
    case Sniffed::Socks5: handler = &ctx->socks5; break;
    case Sniffed::Http: handler = &ctx->http; break;
  }
  // Calling an empty std::function would throw.
  if (!*handler) {
    close_quietly(socket);
    co_return;
  }
  ProtocolStatus status = co_await (*handler)(socket, peer);
  if (!status) {
    const base::Failure& failure = status.error();
    if (!end_report_is_quiet(failure) || base::verbose_routes_enabled())
      base::err_line("client conn ended: " + failure.text);
  }
  close_quietly(socket);
}

}  // namespace vorn::client
