/*
 * Opens the outbound TCP connection of a direct flow. dial_direct turns the destination into a
 * list of endpoints, sending names through blocking_lookup on the blocking executor, and
 * connect_first_ipv4 walks that list. Bytes already read from the application go out before the
 * socket is returned, so they precede whatever the relay copies later.
 */
#include "client/relay/direct_connect.hpp"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/direct_connect_body.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using base::use_tuple;

using Endpoints = base::Result<std::vector<tcp::endpoint>, base::Failure>;

// Runs on the blocking pool. A plain coroutine function, not a lambda: its
// parameters live in its own frame.
asio::awaitable<Endpoints> blocking_lookup(asio::any_io_executor blocking, std::string host, std::uint16_t port) {
  // resolve() below is synchronous and holds its thread until the answer comes, so this coroutine
  // must be spawned on the blocking executor, not awaited directly on the connection's.
  tcp::resolver resolver(blocking);
  asio::error_code ec;
  // No AI_ADDRCONFIG: only IPv4 results are used anyway, and a machine with
  // nothing but loopback must still resolve local names.
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
  if (ec) co_return base::fail(base::os_failure(ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  co_return endpoints;
}

}  // namespace

asio::awaitable<base::Result<tcp::socket, base::Failure>> connect_first_ipv4(
    const std::vector<tcp::endpoint>& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  // Stays empty when no IPv4 endpoint was tried, which separates the two failures at the end: an
  // IPv6-only list gives kNoIpv4Resolved, while two IPv4 endpoints, refused then timed out, give
  // the timeout.
  std::optional<asio::error_code> last_error;
  for (const auto& endpoint : endpoints) {
    if (!endpoint.address().is_v4()) continue;
    // A fresh socket for each attempt; a failed one is closed by its destructor when the loop
    // moves on.
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (ec) {
      last_error = ec;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Unlike a failed connect, this ends the search without trying the remaining endpoints.
    if (ec) co_return base::fail(base::os_failure(ec));
    co_return std::move(socket);
  }
  if (last_error) co_return base::fail(base::os_failure(*last_error));
  co_return base::fail(std::string(kNoIpv4Resolved));
}

asio::awaitable<base::Result<tcp::socket, base::Failure>> dial_direct(asio::any_io_executor blocking,
                                                                      const base::Destination& target,
                                                                      std::uint16_t port, base::Bytes pending) {
  std::vector<tcp::endpoint> endpoints;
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

  // Counted here because relay_direct counts just the bytes it copies itself. A failed write adds
  // nothing, and `dest` closes as the coroutine ends.
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(dest, asio::buffer(pending), use_tuple);
    if (ec) co_return base::fail(base::os_failure(ec));
    base::transport_counters().add(base::Counter::data_bytes_sent, n);
  }
  co_return std::move(dest);
}

// These match the extern template declarations in the header; files that include just the header
// link against these bodies.
template asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor, const base::Destination&, std::uint16_t,
                                                      tcp::socket&, base::Bytes);
template asio::awaitable<DirectStatus> relay_direct(tcp::socket&, tcp::socket&);

}  // namespace vorn::client
