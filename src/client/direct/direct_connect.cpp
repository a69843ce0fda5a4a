/*
 * Carries one application connection to its destination over a plain IPv4 TCP socket.
 * connect_direct turns the target into endpoints, using a blocking lookup on another executor for
 * names, takes the first endpoint that connects, sends the bytes already in hand and then hands
 * both sockets to relay_direct. The relay runs two copy_one_way loops that share one RelayState,
 * which holds the first error and stops both. That sharing has no lock, so both loops must stay on
 * one strand.
 */
#include "client/direct/direct_connect.hpp"

#include <array>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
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
constexpr std::size_t kRelayBuffer = 8192;

// Shared by the two directions of one relay. Both run on the same strand, so
// plain fields are enough.
struct RelayState {
  tcp::socket& app;
  tcp::socket& dest;
  std::optional<asio::error_code> error;

  // The first error ends the relay: closing both sockets stops the other
  // direction wherever it waits.
  void fail(const asio::error_code& ec) {
    // Closing the sockets makes the other direction's pending operation fail too, and that
    // direction then calls fail() as well. Returning here keeps the original cause, for example a
    // connection reset, from being replaced by the resulting operation_aborted.
    if (error) return;
    error = ec;
    asio::error_code ignored;
    app.close(ignored);
    dest.close(ignored);
  }
};

asio::awaitable<std::uint64_t> copy_one_way(RelayState& state, tcp::socket& from, tcp::socket& to) {
  std::array<std::uint8_t, kRelayBuffer> buf;
  std::uint64_t total = 0;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (read_ec == asio::error::eof) {
      asio::error_code ec;
      to.shutdown(tcp::socket::shutdown_send, ec);
      // The peer may already have dropped the connection by the time its sending side is shut
      // down; not_connected then means there is nothing left to end, so it does not fail the
      // relay.
      if (ec && ec != asio::error::not_connected) state.fail(ec);
      co_return total;
    }
    if (read_ec) {
      state.fail(read_ec);
      co_return total;
    }
    // The next read waits until this whole block is written, so a slow receiver slows the sender
    // and one buffer per direction is enough.
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
    if (write_ec) {
      state.fail(write_ec);
      co_return total;
    }
    total += written;
  }
}

using Endpoints = base::Result<std::vector<tcp::endpoint>, std::string>;

// Runs on the blocking pool. A plain coroutine function, not a lambda: its
// parameters live in its own frame.
asio::awaitable<Endpoints> blocking_lookup(asio::any_io_executor blocking, std::string host, std::uint16_t port) {
  // The resolve call below is the synchronous overload and holds its thread until the lookup ends,
  // which is why connect_direct spawns this on `blocking` and not on the connection's strand.
  tcp::resolver resolver(blocking);
  asio::error_code ec;
  // No AI_ADDRCONFIG: only IPv4 results are used anyway, and a machine with
  // nothing but loopback must still resolve local names.
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
  if (ec) co_return base::fail(base::os_error_text(ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  co_return endpoints;
}

}  // namespace

// `endpoints` is held by reference across suspensions, so the caller must keep the vector alive
// until this finishes; connect_direct keeps it in its own frame.
asio::awaitable<base::Result<tcp::socket, std::string>> connect_first_ipv4(const std::vector<tcp::endpoint>& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::error_code> last_error;
  for (const auto& endpoint : endpoints) {
    if (!endpoint.address().is_v4()) continue;
    // Each attempt gets a fresh socket; a failed one is closed by its destructor before the next
    // endpoint is tried.
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (ec) {
      last_error = ec;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return base::fail(base::os_error_text(ec));
    co_return std::move(socket);
  }
  // Empty only when no IPv4 endpoint was tried. With one IPv6 entry, then an IPv4 refusal, then an
  // IPv4 timeout, the timeout is what gets reported.
  if (last_error) co_return base::fail(base::os_error_text(*last_error));
  co_return base::fail(std::string(kNoIpv4Resolved));
}

asio::awaitable<DirectStatus> relay_direct(tcp::socket& app, tcp::socket& dest) {
  RelayState state{app, dest, std::nullopt};
  // `&&` waits for both directions. copy_one_way reports errors through `state` and not by
  // throwing, so the operator does not cancel the other side; the socket closing in fail() is what
  // wakes it.
  auto [sent, received] = co_await (copy_one_way(state, app, dest) && copy_one_way(state, dest, app));
  if (state.error) co_return base::fail(base::os_error_text(*state.error));
  auto& counters = base::transport_counters();
  counters.add(base::Counter::data_bytes_sent, sent);
  counters.add(base::Counter::data_bytes_received, received);
  co_return base::Unit{};
}

asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor blocking, const base::Destination& target,
                                             std::uint16_t port, tcp::socket& app, base::Bytes pending) {
  std::vector<tcp::endpoint> endpoints;
  // A literal IPv6 target is refused before any socket is opened, while a name that resolves only
  // to IPv6 gets as far as connect_first_ipv4 and ends with kNoIpv4Resolved.
  switch (target.kind()) {
    case base::Destination::Kind::Ipv6: co_return base::fail(std::string(kIpv6DirectDisabled));
    case base::Destination::Kind::Ipv4:
      endpoints.emplace_back(std::get<asio::ip::address_v4>(target.value), port);
      break;
    case base::Destination::Kind::Domain: {
      // The caller resumes on its own executor once the lookup is done.
      auto resolved = co_await asio::co_spawn(
          blocking, blocking_lookup(blocking, std::get<std::string>(target.value), port), asio::use_awaitable);
      if (!resolved) co_return base::fail(std::move(resolved).error());
      endpoints = std::move(resolved).value();
      break;
    }
  }
  auto connected = co_await connect_first_ipv4(endpoints);
  if (!connected) co_return base::fail(std::move(connected).error());
  tcp::socket dest = std::move(connected).value();

  // These bytes must reach the destination ahead of anything the relay reads from `app`. They are
  // counted here, apart from the relay's totals, so they stay counted even if the relay later
  // fails.
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(dest, asio::buffer(pending), use_tuple);
    if (ec) co_return base::fail(base::os_error_text(ec));
    base::transport_counters().add(base::Counter::data_bytes_sent, n);
  }
  auto status = co_await relay_direct(app, dest);
  asio::error_code ignored;
  dest.close(ignored);
  app.close(ignored);
  co_return status;
}

}  // namespace vorn::client
