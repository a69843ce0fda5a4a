#include "server/connect_relay.hpp"

#include <algorithm>
#include <chrono>
#include <array>
#include <tuple>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/destination.hpp"
#include "base/socket_deadline.hpp"
#include "base/use_tuple.hpp"
#include "cloak/buffer_recycler.hpp"
#include "cloak/mux_frame.hpp"
#include "cloak/mux_stream_copy.hpp"
#include "platform/socket_abort.hpp"
#include "server/target_policy.hpp"
#include "server/target_resolve.hpp"

namespace vorn::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::use_tuple;
// Frames stay small: each carries at most this much and so travels in
// exactly one TLS record.
constexpr std::size_t kChunk = cloak::kSingleRecordPayload;
// A read from the target takes up to four frames' worth: a burst then
// leaves in one socket write towards the client and arrives in one read.
constexpr std::size_t kFramesPerRead = 4;

asio::awaitable<base::Result<asio::ip::tcp::socket, std::string>> connect_target(const cloak::VflowRequest& request,
                                                                                 ConnectionState& connection,
                                                                                 const cloak::MuxStream& stream) {
  const ServerContext& context = connection.context();
  auto addresses = co_await resolve_target(request.target, *context.blocking);
  if (!addresses) co_return base::fail(std::move(addresses).error());
  if (auto refused = keep_allowed_targets(*addresses, context.config)) co_return base::fail(std::move(*refused));
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto socket = co_await connect_first(executor, *addresses, request.port,
                                       std::chrono::seconds(context.config.connect_timeout_secs),
                                       [&stream] { return stream.connection_alive(); });
  if (!socket) {
    co_return base::fail("connect to " + base::format_destination(request.target, request.port) +
                         " failed: " + socket.error());
  }
  co_return std::move(socket);
}

// Shared by both directions: a broken side closes the target socket with a
// reset (the client reset, its connection went, or the target failed: the
// target must not take a cut transfer for a whole one) and wakes the other
// direction, and the stream is then reset.
struct RelayState {
  asio::ip::tcp::socket& target;
  asio::steady_timer abort;
  bool broken = false;
  bool client_finished = false;  // the client's FIN has reached the target
  bool target_finished = false;  // the target's FIN has gone on as the stream's

  void break_off() {
    if (broken) return;
    broken = true;
    platform::close_with_reset(target);
    abort.cancel();
  }
  // Both directions have ended cleanly: the upload stops watching.
  void finish() { abort.cancel(); }
};

// Client to target: every chunk as it comes, together with whatever chunks
// are already queued behind it in one socket write; the client's FIN shuts
// down the target's receiving side of our connection (our send side). After
// that FIN the stream is still watched while the download runs: a client
// that then resets, or whose connection goes, ends the target at once, or
// the target would go on streaming into a tunnel nobody reads.
asio::awaitable<void> upload(cloak::MuxStream& stream, RelayState& state, ConnectionState& connection) {
  auto stopped = [&] { return state.broken; };
  auto writing = [&](std::size_t bytes) { connection.count_received(bytes); };
  auto written = [](std::size_t) {};
  const cloak::MuxCopyEnd ended = co_await cloak::copy_mux_stream(stream, state.target, stopped, writing, written);
  switch (ended.kind) {
    case cloak::MuxCopyEnd::Kind::Stopped: co_return;
    case cloak::MuxCopyEnd::Kind::Reset:  // reset by the client
      state.break_off();
      co_return;
    case cloak::MuxCopyEnd::Kind::End: {
      // A stream also ends when the whole connection does; then nobody is
      // left to read the target's answer, and a target that waits for more
      // must not hold its socket forever.
      if (!connection.mux().is_alive()) {
        state.break_off();
        co_return;
      }
      asio::error_code ignored;
      state.target.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      state.client_finished = true;
      if (state.target_finished) co_return;
      if (co_await stream.wait_peer_gone()) state.break_off();
      co_return;
    }
    case cloak::MuxCopyEnd::Kind::WriteFailed:
      if (!state.broken) connection.log_stream(stream.id(), "writing to the target: " + ended.error.message());
      state.break_off();
      co_return;
  }
}

asio::awaitable<void> wait_abort(RelayState& state) {
  auto [ec] = co_await state.abort.async_wait(use_tuple);
  (void)ec;
}

// The upload ends on its own, when the download breaks off, or when both
// directions have finished.
asio::awaitable<void> upload_until_abort(cloak::MuxStream& stream, RelayState& state, ConnectionState& connection) {
  co_await (upload(stream, state, connection) || wait_abort(state));
}

// Target to client; the target's EOF becomes the stream's FIN. A read that
// comes back full means the target is streaming: the next one goes straight
// into frame buffers, which the stream then takes as they are; otherwise
// into the coroutine's own buffer (an idle stream touches none of it) and
// the stream copies each chunk out.
asio::awaitable<void> download(cloak::MuxStream& stream, RelayState& state, ConnectionState& connection) {
  std::array<std::uint8_t, kChunk * kFramesPerRead> buffer;
  std::array<base::Bytes, kFramesPerRead> frames;
  bool streaming = false;
  for (;;) {
    std::array<asio::mutable_buffer, kFramesPerRead> into;
    if (streaming) {
      for (std::size_t i = 0; i < kFramesPerRead; ++i) {
        frames[i] = cloak::take_buffer(kChunk);
        into[i] = asio::buffer(frames[i]);
      }
    }
    // Not a conditional expression: g++ 12 destroys temporaries of a co_await expression twice.
    std::tuple<asio::error_code, std::size_t> read;
    if (streaming) read = co_await state.target.async_read_some(into, use_tuple);
    else read = co_await state.target.async_read_some(asio::buffer(buffer), use_tuple);
    auto [ec, n] = read;
    if (ec == asio::error::eof) {
      if (!co_await stream.shutdown_write()) {
        state.break_off();
        co_return;
      }
      state.target_finished = true;
      if (state.client_finished) state.finish();
      co_return;
    }
    if (ec) {
      if (!state.broken) connection.log_stream(stream.id(), "reading from the target: " + ec.message());
      state.break_off();
      co_return;
    }
    connection.count_sent(n);
    bool sent = true;
    for (std::size_t at = 0, i = 0; at < n && sent; at += kChunk, ++i) {
      const std::size_t size = std::min(kChunk, n - at);
      if (streaming) {
        frames[i].resize(size);
        sent = static_cast<bool>(co_await stream.write(std::move(frames[i])));
      } else {
        sent = static_cast<bool>(co_await stream.write(base::ByteSpan(buffer.data() + at, size)));
      }
    }
    for (auto& unused : frames) {
      if (!unused.empty()) cloak::recycle_buffer(std::move(unused));
      unused = {};
    }
    if (!sent) {  // the connection has ended
      state.break_off();
      co_return;
    }
    streaming = n == buffer.size();
  }
}

}  // namespace

asio::awaitable<void> serve_connect(cloak::MuxStream& stream, const cloak::VflowRequest& request,
                                    ConnectionState& connection) {
  auto target = co_await connect_target(request, connection, stream);
  if (!target) {
    connection.log_stream(stream.id(), target.error());
    co_return;
  }
  asio::ip::tcp::socket socket = std::move(target).value();
  if (!request.initial_data.empty()) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request.initial_data), use_tuple);
    if (ec) {
      connection.log_stream(stream.id(), "writing to the target: " + ec.message());
      co_return;
    }
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  RelayState state{socket, asio::steady_timer(executor, asio::steady_timer::time_point::max())};
  if (connection.context().config.faults.never_confirm_connect) {
    // The target's bytes are never read: the client hears nothing back,
    // and there is no download for the upload to watch over.
    state.target_finished = true;
    co_await upload(stream, state, connection);
    co_return;
  }
  co_await (upload_until_abort(stream, state, connection) && download(stream, state, connection));
  // A FIN already sent does not end the stream for the client: a broken
  // side must still reach it as a reset.
  if (state.broken) stream.reset();
}

}  // namespace vorn::server
