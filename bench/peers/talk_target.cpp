// peer_talk: the small-message target of the peer comparison. On every
// accepted connection it speaks first: a 20-byte banner at once, then a
// 13-byte second line --gap-ms later (two small writes, what Nagle and a
// delayed ACK meet on a hop that does not set TCP_NODELAY). After that it
// answers each 32-byte request with the same 32 bytes: in one write, or,
// when the request starts with 'S', as a 4-byte header and, --gap-ms later,
// a 28-byte body. The gap makes sure a hop reads the two writes apart, as it
// would a header and a body an application writes a little apart. Its own
// sockets set TCP_NODELAY, so every delay measured through it belongs to the
// hop in between. Loopback only, not for real use.
// Usage: peer_talk [--port P] [--gap-ms G]   (prints "listening on 127.0.0.1:<port>")
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"

namespace {

using asio::ip::tcp;
using vorn::base::use_tuple;

// The client side (peer_load --mode greeting/pingpong) knows these sizes.
constexpr std::string_view kBanner = "220 peer_talk ready\n";  // 20 bytes
constexpr std::string_view kSecondLine = "250 go ahead\n";     // 13 bytes
constexpr std::size_t kMessage = 32;
constexpr std::size_t kHeader = 4;

asio::awaitable<void> serve(tcp::socket socket, std::chrono::milliseconds gap) {
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(kBanner), use_tuple); e) co_return;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(gap);
  co_await timer.async_wait(use_tuple);
  if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(kSecondLine), use_tuple); e) co_return;
  std::array<char, kMessage> message{};
  for (;;) {
    if (auto [e, n] = co_await asio::async_read(socket, asio::buffer(message), use_tuple); e) co_return;
    if (message[0] == 'S') {
      if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(message.data(), kHeader), use_tuple); e)
        co_return;
      timer.expires_after(gap);
      co_await timer.async_wait(use_tuple);
      if (auto [e, n] =
              co_await asio::async_write(socket, asio::buffer(message.data() + kHeader, kMessage - kHeader), use_tuple);
          e)
        co_return;
    } else {
      if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(message), use_tuple); e) co_return;
    }
  }
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, std::chrono::milliseconds gap) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // out of descriptors and the like: the next accept may work
    }
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), gap), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  long gap_ms = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (arg == "--gap-ms" && i + 1 < argc) {
      gap_ms = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: peer_talk [--port P] [--gap-ms G]\n");
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  asio::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(4096, ec);
  if (ec) {
    std::fprintf(stderr, "listen: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, accept_all(acceptor, std::chrono::milliseconds(gap_ms)), asio::detached);
  io.run();
  return 0;
}
