#include "server/masquerade_relay.hpp"

#include <array>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/printable.hpp"
#include "base/socket_address.hpp"
#include "base/socket_deadline.hpp"
#include "base/use_tuple.hpp"
#include "server/target_resolve.hpp"

namespace vorn::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::use_tuple;
constexpr std::size_t kChunk = 16384;

struct Counts {
  std::uint64_t to_origin = 0;
  std::uint64_t from_origin = 0;
};

// Once the origin has closed, the client gets a little while to close too,
// as a web server lingers; a client that stays silent is then cut off
// rather than holding the connection for ever.
constexpr auto kLinger = std::chrono::seconds(5);

// Links the two directions of a relay: the one from the origin waits in then_close, and the one
// from the client ends that wait through client_done.
class Linger {
 public:
  explicit Linger(const asio::any_io_executor& strand) : timer_(strand) {}

  void client_done() {
    client_done_ = true;
    // The cancel wakes only a wait already under way. If the client finishes before the origin,
    // there is none yet, and the flag set above makes then_close return at once.
    timer_.cancel();
  }
  asio::awaitable<void> then_close(asio::ip::tcp::socket& client) {
    if (client_done_) co_return;
    timer_.expires_after(kLinger);
    auto [ec] = co_await timer_.async_wait(use_tuple);
    (void)ec;
    // The flag decides, not the timer's error code: client_done may run after the timer has
    // expired but before this coroutine resumes.
    if (client_done_) co_return;
    asio::error_code ignored;
    // Closing makes the client's pending read fail, so the other direction returns and the joined
    // relay can complete.
    client.close(ignored);
  }

 private:
  asio::steady_timer timer_;
  bool client_done_ = false;
};

std::string origin_text(const MasqueradeOrigin& origin) {
  if (auto ip = base::parse_ip_address(origin.host)) return base::format_host_port(*ip, origin.port);
  return base::format_host_port(origin.host, origin.port);
}

asio::awaitable<base::Result<asio::ip::tcp::socket, std::string>> connect_origin(const asio::any_io_executor& strand,
                                                                                 const MasqueradeOrigin& origin,
                                                                                 const ServerContext& context) {
  const auto ip = base::parse_ip_address(origin.host);
  auto addresses =
      co_await resolve_target(ip ? to_target(*ip) : base::Destination::domain(origin.host), *context.blocking);
  if (!addresses) co_return base::fail("masquerade origin " + origin_text(origin) + ": " + addresses.error());
  auto socket = co_await connect_first(strand, *addresses, origin.port,
                                       std::chrono::seconds(context.config.connect_timeout_secs));
  if (!socket) co_return base::fail("masquerade origin " + origin_text(origin) + ": connect failed: " + socket.error());
  co_return std::move(socket);
}

// A failed side stops both: closing wakes the other direction's wait.
void close_both(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
  asio::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// Bytes one way until EOF, which is passed on as a FIN.
asio::awaitable<void> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::uint64_t& count) {
  std::array<std::uint8_t, kChunk> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec == asio::error::eof) {
      asio::error_code ignored;
      // Only the sending half is closed: a client that sends its request and then a FIN still
      // receives the answer through the other pump.
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return;
    }
    // Also reached when the other direction has closed the sockets under this read; closing them
    // again changes nothing, as errors are ignored.
    if (ec) co_return close_both(from, to);
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
    if (wec) co_return close_both(from, to);
    // Counted only after the full write, so a chunk that fails partway adds nothing to the total.
    count += written;
  }
}

// The client's plaintext to the origin; the client's close_notify or FIN
// ends it, and the origin sees a FIN.
asio::awaitable<void> client_to_origin(cloak::VeilTlsStream& client, asio::ip::tcp::socket& origin,
                                       std::uint64_t& count) {
  std::array<std::uint8_t, kChunk> buf;
  for (;;) {
    auto n = co_await client.read_some(buf);
    // A read error is treated like a clean end: the origin gets a FIN and its answer may still
    // flow. If the client is really gone, writing that answer fails and closes both sockets.
    if (!n) break;
    auto [ec, written] = co_await asio::async_write(origin, asio::buffer(buf.data(), *n), use_tuple);
    if (ec) co_return close_both(client.socket(), origin);
    count += written;
  }
  asio::error_code ignored;
  origin.shutdown(asio::socket_base::shutdown_send, ignored);
}

// The origin's answer into the client's TLS session; its end is a
// close_notify and a FIN, as a web server closes.
asio::awaitable<void> origin_to_client(asio::ip::tcp::socket& origin, cloak::VeilTlsStream& client,
                                       std::uint64_t& count) {
  std::array<std::uint8_t, kChunk> buf;
  for (;;) {
    auto [ec, n] = co_await origin.async_read_some(asio::buffer(buf), use_tuple);
    if (ec == asio::error::eof) break;
    if (ec) co_return close_both(origin, client.socket());
    if (auto st = co_await client.write_all(base::ByteSpan(buf.data(), n)); !st)
      co_return close_both(origin, client.socket());
    // These are plaintext bytes, so the reported total leaves out the TLS record overhead.
    count += n;
  }
  // The close_notify has to go before the shutdown, since nothing can be sent after the FIN.
  if (auto st = co_await client.close_notify(); !st) co_return close_both(origin, client.socket());
  asio::error_code ignored;
  client.socket().shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> from_client(asio::ip::tcp::socket& client, asio::ip::tcp::socket& origin, std::uint64_t& count,
                                  Linger& linger) {
  co_await pump(client, origin, count);
  // Runs after an error as well as after EOF, so the origin's side does not sit out the five
  // seconds for a client that has already finished.
  linger.client_done();
}

asio::awaitable<void> to_client(asio::ip::tcp::socket& origin, asio::ip::tcp::socket& client, std::uint64_t& count,
                                Linger& linger) {
  co_await pump(origin, client, count);
  // If pump ended by closing both sockets, the client's direction fails too and its client_done
  // cuts this wait short.
  co_await linger.then_close(client);
}

asio::awaitable<void> from_tls_client(cloak::VeilTlsStream& client, asio::ip::tcp::socket& origin, std::uint64_t& count,
                                      Linger& linger) {
  co_await client_to_origin(client, origin, count);
  linger.client_done();
}

asio::awaitable<void> to_tls_client(asio::ip::tcp::socket& origin, cloak::VeilTlsStream& client, std::uint64_t& count,
                                    Linger& linger) {
  co_await origin_to_client(origin, client, count);
  co_await linger.then_close(client.socket());
}

std::string summary(const MasqueradeOrigin& origin, const Counts& counts) {
  return "not a tunnel client, relayed to the masquerade origin " + origin_text(origin) + " (" +
         std::to_string(counts.to_origin) + " bytes to it, " + std::to_string(counts.from_origin) + " bytes back)";
}

// The origin connected and handed what was read before the relay began;
// on failure, the text the relay ends with.
asio::awaitable<base::Result<asio::ip::tcp::socket, std::string>> open_origin(const asio::any_io_executor& strand,
                                                                              const base::Bytes& already_read,
                                                                              const MasqueradeOrigin& where,
                                                                              const ServerContext& context,
                                                                              Counts& counts) {
  auto origin = co_await connect_origin(strand, where, context);
  if (!origin) co_return base::fail(std::move(origin).error());
  if (!already_read.empty()) {
    auto [ec, n] = co_await asio::async_write(*origin, asio::buffer(already_read), use_tuple);
    if (ec) co_return base::fail(summary(where, counts));
    counts.to_origin += n;
  }
  co_return std::move(origin);
}

}  // namespace

asio::awaitable<std::string> relay_to_masquerade(asio::ip::tcp::socket client, base::Bytes already_read,
                                                 const MasqueradeOrigin& where, const ServerContext& context) {
  Counts counts;
  auto origin = co_await open_origin(client.get_executor(), already_read, where, context, counts);
  if (!origin) co_return origin.error();
  Linger linger(client.get_executor());
  co_await (from_client(client, *origin, counts.to_origin, linger) &&
            to_client(*origin, client, counts.from_origin, linger));
  co_return summary(where, counts);
}

asio::awaitable<std::string> relay_to_masquerade(cloak::VeilTlsStream client, base::Bytes already_read,
                                                 const ServerContext& context) {
  Counts counts;
  const MasqueradeOrigin& where = *context.config.masquerade;
  auto origin = co_await open_origin(client.socket().get_executor(), already_read, where, context, counts);
  if (!origin) co_return origin.error();
  Linger linger(client.socket().get_executor());
  co_await (from_tls_client(client, *origin, counts.to_origin, linger) &&
            to_tls_client(*origin, client, counts.from_origin, linger));
  co_return summary(where, counts);
}

}  // namespace vorn::server
