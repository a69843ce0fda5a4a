// The body of relay_tunnel (declared in tunnel_relay.hpp). Included where it
// is built for a stream type: tunnel_relay.cpp for tcp::socket, and
// whichever file adds another kind.
#pragma once

#include <array>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "base/failure.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/tunnel_relay.hpp"
#include "cloak/mux_failure.hpp"
#include "cloak/mux_stream_copy.hpp"

namespace vorn::client {
namespace tunnel_detail {

// How the relay stands; both directions run on the connection's strand, so
// plain fields suffice.
struct RelayProgress {
  bool up_done = false;    // application -> stream
  bool down_done = false;  // stream -> application
  bool over = false;       // the relay has ended; a cancelled direction's error is not one
  // The tunnel side failed (reset, lost connection, refused write): the
  // application must not take what it got for the whole answer.
  bool abort_app = false;
  std::optional<base::Failure> error;

  void fail(base::Failure failure) {
    if (over) return;
    over = true;
    error = std::move(failure);
  }
  void fail_tunnel(base::Failure failure) {
    if (over) return;
    fail(std::move(failure));
    abort_app = true;
  }
  void end_by_tunnel_failure() {
    if (over) return;
    over = true;
    abort_app = true;
  }
};

template <typename AppStream>
struct TunnelRelay : RelayProgress {
  TunnelRelay(AppStream& a, cloak::MuxStream& s) : app(a), stream(s) {}
  AppStream& app;
  cloak::MuxStream& stream;
};

// A direction that finished normally waits here until the other one ends
// too; the relay's race then cancels the wait.
asio::awaitable<void> park();

template <typename AppStream>
asio::awaitable<bool> write_to_app(TunnelRelay<AppStream>& relay, base::ByteSpan bytes) {
  auto [ec, n] = co_await asio::async_write(relay.app, asio::buffer(bytes.data(), bytes.size()), base::use_tuple);
  if (ec) {
    relay.fail(base::os_failure(ec));
    co_return false;
  }
  base::transport_counters().add(base::Counter::data_bytes_received, n);
  co_return true;
}

template <typename AppStream>
void end_app_sending(TunnelRelay<AppStream>& relay) {
  asio::error_code ignored;
  relay.app.shutdown(asio::socket_base::shutdown_send, ignored);
  relay.down_done = true;
}

// The application's end of stream becomes the stream's FIN.
template <typename AppStream>
asio::awaitable<bool> end_stream_sending(TunnelRelay<AppStream>& relay) {
  auto closed = co_await relay.stream.shutdown_write();
  if (!closed) {
    relay.fail_tunnel(cloak::mux_failure(closed.error()));
    co_return false;
  }
  relay.up_done = true;
  co_return true;
}

template <typename AppStream>
asio::awaitable<void> app_to_stream(TunnelRelay<AppStream>& relay) {
  std::array<std::uint8_t, kTunnelRelayBuffer> buf;
  while (!relay.up_done) {
    auto [ec, n] = co_await relay.app.async_read_some(asio::buffer(buf), base::use_tuple);
    if (ec == asio::error::eof) {
      if (!co_await end_stream_sending(relay)) co_return;
      break;
    }
    if (ec) {
      relay.fail(base::os_failure(ec));
      co_return;
    }
    auto written = co_await relay.stream.write(base::ByteSpan(buf.data(), n));
    if (!written) {
      relay.fail_tunnel(cloak::mux_failure(written.error()));
      co_return;
    }
    base::transport_counters().add(base::Counter::data_bytes_sent, n);
  }
  if (!relay.down_done) co_await park();
  relay.over = true;
}

template <typename AppStream>
asio::awaitable<void> stream_to_app(TunnelRelay<AppStream>& relay) {
  auto stopped = [&relay] { return relay.over; };
  auto writing = [](std::size_t) {};
  auto written = [](std::size_t n) { base::transport_counters().add(base::Counter::data_bytes_received, n); };
  const cloak::MuxCopyEnd ended = co_await cloak::copy_mux_stream(relay.stream, relay.app, stopped, writing, written);
  switch (ended.kind) {
    case cloak::MuxCopyEnd::Kind::Stopped:
      co_return;  // cancelled: the other direction ended the relay
    // A reset, or the connection under the stream gone: the relay ends
    // quietly, and the application learns the transfer broke off.
    case cloak::MuxCopyEnd::Kind::Reset: relay.end_by_tunnel_failure(); co_return;
    case cloak::MuxCopyEnd::Kind::End:
      if (relay.stream.lost()) {
        relay.end_by_tunnel_failure();
        co_return;
      }
      end_app_sending(relay);
      break;
    case cloak::MuxCopyEnd::Kind::WriteFailed: relay.fail(base::os_failure(ended.error)); co_return;
  }
  if (!relay.up_done) co_await park();
  relay.over = true;
}

// Whichever direction ends the relay (an error, a reset, or the second
// normal end) cancels the other where it waits.
template <typename AppStream>
asio::awaitable<void> run_directions(TunnelRelay<AppStream>& relay) {
  using namespace asio::experimental::awaitable_operators;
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

}  // namespace tunnel_detail

template <RelayStream AppStream>
asio::awaitable<DirectStatus> relay_tunnel(AppStream& app, cloak::MuxStream& stream,
                                           std::optional<TunnelFirstMessage> first, AppInput app_input) {
  send_small_writes_at_once(app);
  tunnel_detail::TunnelRelay<AppStream> relay(app, stream);
  if (first) {
    if (first->data) {
      if (!co_await tunnel_detail::write_to_app(relay, first->data->bytes())) {
        stream.reset();
        co_return base::fail(std::move(*relay.error));
      }
    } else {
      tunnel_detail::end_app_sending(relay);
    }
  }
  // An end of stream the caller already read is not read again: it goes on
  // to the stream at once.
  if (app_input == AppInput::Ended) (void)co_await tunnel_detail::end_stream_sending(relay);
  if (!relay.over) co_await tunnel_detail::run_directions(relay);
  if (relay.abort_app) reset_stream(app);
  // A relay that did not end cleanly both ways resets the stream, even
  // after the application's FIN went out as the stream's: the server must
  // stop reading its target for nobody.
  if (relay.abort_app || relay.error) stream.reset();
  if (relay.error) co_return base::fail(std::move(*relay.error));
  co_return base::Unit{};
}

}  // namespace vorn::client
