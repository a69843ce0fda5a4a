// A connected pair of TCP sockets on 127.0.0.1 and a way to run coroutines
// on their io_context to completion from a plain test body.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vorn::test {

struct LoopbackPair {
  asio::io_context io;
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket server{io};

  LoopbackPair() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
};

inline void rethrow_if(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Runs the task until it and everything else on `io` is done.
template <typename T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, rethrow_if);
  io.restart();
  io.run();
  return std::move(*out);
}

// Runs two tasks concurrently (a writer and a reader) and returns both results.
template <typename A, typename B>
std::pair<A, B> run_both(asio::io_context& io, asio::awaitable<A> a, asio::awaitable<B> b) {
  std::optional<A> ra;
  std::optional<B> rb;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ra.emplace(co_await std::move(a)); }, rethrow_if);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { rb.emplace(co_await std::move(b)); }, rethrow_if);
  io.restart();
  io.run();
  return {std::move(*ra), std::move(*rb)};
}

}  // namespace vorn::test
