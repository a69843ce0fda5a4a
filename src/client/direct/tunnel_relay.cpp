#include "client/direct/tunnel_relay.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/os_error.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using base::use_tuple;

// Both directions run on the connection's strand, so plain fields suffice.
struct TunnelRelay {
  tcp::socket& app;
  cloak::MuxStream& stream;
  bool up_done = false;    // application -> stream
  bool down_done = false;  // stream -> application
  bool over = false;  // the relay has ended; a cancelled direction's error is not one
  // The tunnel side failed (reset, lost connection, refused write): the
  // application must not take what it got for the whole answer.
  bool abort_app = false;
  std::optional<std::string> error;

  void fail(std::string text) {
    if (over) return;
    over = true;
    error = std::move(text);
  }
  void fail_tunnel(std::string text) {
    if (over) return;
    fail(std::move(text));
    abort_app = true;
  }
  void end_by_tunnel_failure() {
    if (over) return;
    over = true;
    abort_app = true;
  }
};

// A reset instead of a FIN: the application sees the transfer fail, as it
// would with a direct connection whose peer vanished.
void abort_app_connection(tcp::socket& app) {
  asio::error_code ignored;
  app.set_option(asio::socket_base::linger(true, 0), ignored);
  app.close(ignored);
}

// A direction that finished normally waits here until the other one ends
// too; the relay's race then cancels the wait.
asio::awaitable<void> park() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}

asio::awaitable<bool> write_to_app(TunnelRelay& relay, base::ByteSpan bytes) {
  auto [ec, n] = co_await asio::async_write(relay.app, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) {
    relay.fail(base::os_error_text(ec));
    co_return false;
  }
  base::transport_counters().add(base::Counter::data_bytes_received, n);
  co_return true;
}

void end_app_sending(TunnelRelay& relay) {
  asio::error_code ignored;
  relay.app.shutdown(tcp::socket::shutdown_send, ignored);
  relay.down_done = true;
}

// The application's end of stream becomes the stream's FIN.
asio::awaitable<bool> end_stream_sending(TunnelRelay& relay) {
  auto closed = co_await relay.stream.shutdown_write();
  if (!closed) {
    relay.fail_tunnel(closed.error().message());
    co_return false;
  }
  relay.up_done = true;
  co_return true;
}

asio::awaitable<void> app_to_stream(TunnelRelay& relay) {
  std::array<std::uint8_t, kTunnelRelayBuffer> buf;
  while (!relay.up_done) {
    auto [ec, n] = co_await relay.app.async_read_some(asio::buffer(buf), use_tuple);
    if (ec == asio::error::eof) {
      if (!co_await end_stream_sending(relay)) co_return;
      break;
    }
    if (ec) {
      relay.fail(base::os_error_text(ec));
      co_return;
    }
    auto written = co_await relay.stream.write(base::ByteSpan(buf.data(), n));
    if (!written) {
      relay.fail_tunnel(written.error().message());
      co_return;
    }
    base::transport_counters().add(base::Counter::data_bytes_sent, n);
  }
  if (!relay.down_done) co_await park();
  relay.over = true;
}

asio::awaitable<bool> write_chunks_to_app(TunnelRelay& relay, std::vector<cloak::MuxChunk>& chunks,
                                          std::vector<asio::const_buffer>& buffers) {
  buffers.clear();
  for (const auto& c : chunks) buffers.emplace_back(c.bytes().data(), c.size());
  auto [ec, n] = co_await asio::async_write(relay.app, buffers, use_tuple);
  chunks.clear();
  if (ec) {
    relay.fail(base::os_error_text(ec));
    co_return false;
  }
  base::transport_counters().add(base::Counter::data_bytes_received, n);
  co_return true;
}

asio::awaitable<void> stream_to_app(TunnelRelay& relay) {
  std::vector<cloak::MuxChunk> chunks;
  std::vector<asio::const_buffer> buffers;
  // The item that ended a gathering run: the end of the stream or a reset.
  std::optional<cloak::MuxStream::ReadResult> held;
  while (!relay.down_done) {
    std::optional<cloak::MuxStream::ReadResult> next;
    if (held) next.swap(held);
    else next.emplace(co_await relay.stream.read());
    if (relay.over) co_return;  // cancelled: the other direction ended the relay
    // A reset, or the connection under the stream gone: the relay ends
    // quietly, and the application learns the transfer broke off.
    if (!*next || (!**next && relay.stream.lost())) {
      relay.end_by_tunnel_failure();
      co_return;
    }
    if (!**next) {
      end_app_sending(relay);
      break;
    }
    std::size_t bytes = (**next)->size();
    chunks.push_back(std::move(***next));
    relay.stream.gather_queued(chunks, bytes, held);
    if (!co_await write_chunks_to_app(relay, chunks, buffers)) co_return;
  }
  if (!relay.up_done) co_await park();
  relay.over = true;
}

// Whichever direction ends the relay (an error, a reset, or the second
// normal end) cancels the other where it waits.
asio::awaitable<void> run_directions(TunnelRelay& relay) {
  if (relay.up_done && relay.down_done) {
    relay.over = true;
  } else if (relay.up_done) {
    co_await stream_to_app(relay);
  } else if (relay.down_done) {
    co_await app_to_stream(relay);
  } else {
    co_await (app_to_stream(relay) || stream_to_app(relay));
  }
}

}  // namespace

asio::awaitable<DirectStatus> relay_tunnel(tcp::socket& app, cloak::MuxStream& stream,
                                           std::optional<TunnelFirstMessage> first, AppInput app_input) {
  TunnelRelay relay{app, stream, false, false, false, false, std::nullopt};
  if (first) {
    if (first->data) {
      if (!co_await write_to_app(relay, first->data->bytes())) co_return base::fail(std::move(*relay.error));
    } else {
      end_app_sending(relay);
    }
  }
  // An end of stream the caller already read is not read again: it goes on
  // to the stream at once.
  if (app_input == AppInput::Ended) (void)co_await end_stream_sending(relay);
  if (!relay.over) co_await run_directions(relay);
  if (relay.abort_app) abort_app_connection(app);
  if (relay.error) co_return base::fail(std::move(*relay.error));
  co_return base::Unit{};
}

}  // namespace vorn::client
