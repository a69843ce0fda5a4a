// The bodies of relay_direct and connect_direct (declared in
// direct_connect.hpp). Included where they are built for a stream type:
// direct_connect.cpp for tcp::socket, and whichever file adds another kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/failure.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/direct_connect.hpp"
#include "platform/socket_splice.hpp"

namespace vorn::client {
namespace direct_detail {

inline constexpr std::size_t kRelayBuffer = 8192;

// Linux, socket to socket: the kernel moves the bytes (socket_splice.hpp).
template <typename From, typename To>
inline constexpr bool kSpliceable = false;
template <>
inline constexpr bool kSpliceable<asio::ip::tcp::socket, asio::ip::tcp::socket> = platform::kSocketSplice;

// Shared by the two directions of one relay. Both run on the same strand, so
// plain fields are enough.
template <typename AppStream, typename DestStream>
struct RelayState {
  AppStream& app;
  DestStream& dest;
  std::optional<asio::error_code> error;
  bool splice = false;

  // The first error ends the relay: closing both sides stops the other
  // direction wherever it waits. Both close with a reset: a side that reset
  // or broke is gone anyway, and the other must not take what it got for
  // the whole transfer, as a FIN would tell it.
  void fail(const asio::error_code& ec) {
    if (error) return;
    error = ec;
    reset_stream(app);
    reset_stream(dest);
  }
};

// The source's end of stream becomes a FIN on the other side.
template <typename State, typename To>
void pass_end(State& state, To& to) {
  asio::error_code ec;
  to.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) state.fail(ec);
}

template <typename State, typename From, typename To>
asio::awaitable<std::uint64_t> copy_one_way(State& state, From& from, To& to) {
  std::array<std::uint8_t, kRelayBuffer> buf;
  std::uint64_t total = 0;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buf), base::use_tuple);
    if (read_ec == asio::error::eof) {
      pass_end(state, to);
      co_return total;
    }
    if (read_ec) {
      state.fail(read_ec);
      co_return total;
    }
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), base::use_tuple);
    if (write_ec) {
      state.fail(write_ec);
      co_return total;
    }
    total += written;
  }
}

// splice needs the sockets' own O_NONBLOCK, and the copy phase below reads
// without waiting; Asio's asynchronous operations work either way.
inline bool set_nonblocking(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
  asio::error_code ec;
  a.non_blocking(true, ec);
  if (!ec) b.non_blocking(true, ec);
  return !ec;
}

// False when the relay has ended during the wait: the wait failed, or the
// other direction failed and closed both sockets, after which the socket's
// old descriptor number may belong to anyone.
template <typename State>
asio::awaitable<bool> await_ready(State& state, asio::ip::tcp::socket& socket, asio::socket_base::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, base::use_tuple);
  if (state.error) co_return false;
  if (ec) {
    state.fail(ec);
    co_return false;
  }
  co_return true;
}

// One step of the copy phase: what it moved, or that the direction ended;
// neither when nothing had arrived.
struct CopyStep {
  std::size_t bytes = 0;
  bool ended = false;
};

// Reads what has arrived, without waiting, and writes it on, through a buffer
// that lives only as long as they do: the wait for more holds none.
template <typename State>
asio::awaitable<CopyStep> copy_arrived(State& state, asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<std::uint8_t, kRelayBuffer> buf;
  asio::error_code read_ec;
  const auto n = from.read_some(asio::buffer(buf), read_ec);
  if (read_ec == asio::error::would_block) co_return CopyStep{};
  if (read_ec == asio::error::eof) {
    pass_end(state, to);
    co_return CopyStep{0, true};
  }
  if (read_ec) {
    state.fail(read_ec);
    co_return CopyStep{0, true};
  }
  auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), base::use_tuple);
  if (write_ec) {
    state.fail(write_ec);
    co_return CopyStep{0, true};
  }
  co_return CopyStep{written, false};
}

// While both sockets keep up, splicing never waits; a direction that has
// moved this much since it last did lets the other direction (on the same
// strand) and the thread's other connections run.
inline constexpr std::size_t kSpliceTurn = 4 * platform::SplicePipe::kBytes;

// Two system calls per pipeful instead of a read and a write per buffer.
// Until one read fills the buffer the direction copies, so short exchanges
// never pay for a pipe; between reads it holds no buffer either, so an idle
// relay holds nothing. The pipe is filled only when empty, so an end of
// stream is seen only after all that came before it has been written out,
// and closed when the direction ends; without one (no descriptor left, say)
// the direction copies.
template <typename State>
asio::awaitable<std::uint64_t> splice_one_way(State& state, asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::uint64_t total = 0;
  for (;;) {
    if (state.error) co_return total;
    const auto step = co_await copy_arrived(state, from, to);
    if (step.ended) co_return total;
    total += step.bytes;
    if (step.bytes == kRelayBuffer) break;
    if (step.bytes > 0) continue;
    const bool ready = co_await await_ready(state, from, asio::socket_base::wait_read);
    if (!ready) co_return total;
  }
  asio::error_code ec;
  auto pipe = platform::SplicePipe::open(ec);
  if (!pipe) {
    const auto copied = co_await copy_one_way(state, from, to);
    co_return total + copied;
  }
  std::size_t turn = 0;
  for (;;) {
    if (pipe->held() == 0) {
      const auto n = pipe->fill(from.native_handle(), ec);
      if (ec == asio::error::would_block) {
        const bool ready = co_await await_ready(state, from, asio::socket_base::wait_read);
        if (!ready) co_return total;
        turn = 0;
        continue;
      }
      // A socket the kernel cannot splice: the pipe is empty, nothing is lost.
      if (ec == asio::error::operation_not_supported) {
        pipe.reset();
        const auto copied = co_await copy_one_way(state, from, to);
        co_return total + copied;
      }
      if (ec) {
        state.fail(ec);
        co_return total;
      }
      if (n == 0) {
        pass_end(state, to);
        co_return total;
      }
    }
    const auto n = pipe->drain(to.native_handle(), ec);
    if (ec == asio::error::would_block) {
      const bool ready = co_await await_ready(state, to, asio::socket_base::wait_write);
      if (!ready) co_return total;
      turn = 0;
      continue;
    }
    if (ec) {
      state.fail(ec);
      co_return total;
    }
    total += n;
    turn += n;
    if (turn >= kSpliceTurn) {
      turn = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      if (state.error) co_return total;
    }
  }
}

// Not a coroutine: it only picks which one runs.
template <typename State, typename From, typename To>
asio::awaitable<std::uint64_t> one_way(State& state, From& from, To& to) {
  if constexpr (kSpliceable<From, To>) {
    if (state.splice) return splice_one_way(state, from, to);
  }
  return copy_one_way(state, from, to);
}

}  // namespace direct_detail

template <RelayStream AppStream, RelayStream DestStream>
asio::awaitable<DirectStatus> relay_direct(AppStream& app, DestStream& dest) {
  using namespace asio::experimental::awaitable_operators;
  send_small_writes_at_once(app);
  direct_detail::RelayState<AppStream, DestStream> state{app, dest, std::nullopt};
  if constexpr (direct_detail::kSpliceable<AppStream, DestStream>)
    state.splice = direct_detail::set_nonblocking(app, dest);
  auto [sent, received] =
      co_await (direct_detail::one_way(state, app, dest) && direct_detail::one_way(state, dest, app));
  if (state.error) co_return base::fail(base::os_failure(*state.error));
  auto& counters = base::transport_counters();
  counters.add(base::Counter::data_bytes_sent, sent);
  counters.add(base::Counter::data_bytes_received, received);
  co_return base::Unit{};
}

template <RelayStream AppStream>
asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor blocking, const base::Destination& target,
                                             std::uint16_t port, AppStream& app, base::Bytes pending) {
  auto dialed = co_await dial_direct(std::move(blocking), target, port, std::move(pending));
  if (!dialed) co_return base::fail(std::move(dialed).error());
  asio::ip::tcp::socket dest = std::move(dialed).value();
  auto status = co_await relay_direct(app, dest);
  asio::error_code ignored;
  dest.close(ignored);
  app.close(ignored);
  co_return status;
}

}  // namespace vorn::client
