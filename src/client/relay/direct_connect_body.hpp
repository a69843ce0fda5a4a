// The bodies of relay_direct and connect_direct (declared in
// direct_connect.hpp). Included where they are built for a stream type:
// direct_connect.cpp for tcp::socket, and whichever file adds another kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "base/failure.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/direct_connect.hpp"

namespace vorn::client {
namespace direct_detail {

inline constexpr std::size_t kRelayBuffer = 8192;

// Shared by the two directions of one relay. Both run on the same strand, so
// plain fields are enough.
template <typename AppStream, typename DestStream>
struct RelayState {
  AppStream& app;
  DestStream& dest;
  std::optional<asio::error_code> error;

  // The first error ends the relay: closing both sides stops the other
  // direction wherever it waits.
  void fail(const asio::error_code& ec) {
    if (error) return;
    error = ec;
    asio::error_code ignored;
    app.close(ignored);
    dest.close(ignored);
  }
};

template <typename State, typename From, typename To>
asio::awaitable<std::uint64_t> copy_one_way(State& state, From& from, To& to) {
  std::array<std::uint8_t, kRelayBuffer> buf;
  std::uint64_t total = 0;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buf), base::use_tuple);
    if (read_ec == asio::error::eof) {
      asio::error_code ec;
      to.shutdown(asio::socket_base::shutdown_send, ec);
      if (ec && ec != asio::error::not_connected) state.fail(ec);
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

}  // namespace direct_detail

template <RelayStream AppStream, RelayStream DestStream>
asio::awaitable<DirectStatus> relay_direct(AppStream& app, DestStream& dest) {
  using namespace asio::experimental::awaitable_operators;
  send_small_writes_at_once(app);
  direct_detail::RelayState<AppStream, DestStream> state{app, dest, std::nullopt};
  auto [sent, received] =
      co_await (direct_detail::copy_one_way(state, app, dest) && direct_detail::copy_one_way(state, dest, app));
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
