#include "dns/dns_lookup.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/printable.hpp"
#include "base/use_tuple.hpp"
#include "dns/dns_reply.hpp"
#include "dns/dns_wire.hpp"
#include "dns/own_query_ports.hpp"
#include "dns/query_id.hpp"
#include "platform/physical_link.hpp"

namespace vorn::dns {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using base::use_tuple;
// One byte more than the largest reply taken over UDP: a datagram that
// fills it was larger and is asked for again over TCP.
constexpr std::size_t kReplyBufferSize = 4097;

std::string_view type_name(std::uint16_t qtype) {
  switch (qtype) {
    case kTypeA: return "A";
    case kTypeAaaa: return "AAAA";
    default: return "matching";
  }
}

// What a reply that answers the query yields: its addresses, or why none.
LookupResult usable(const DnsReply& reply, std::uint16_t qtype, const std::string& where) {
  if (reply.addresses.empty()) {
    return LookupResult(base::fail(
        DnsLookupError{"DNS reply from " + where + " has no " + std::string(type_name(qtype)) + " records"}));
  }
  return LookupResult(reply.addresses);
}

LookupResult malformed(const std::string& where) {
  return LookupResult(base::fail(DnsLookupError{"DNS reply from " + where + " is malformed"}));
}

// The same query over TCP (RFC 7766), for a reply too large for UDP, by
// the UDP exchange's own deadline: every step races it.
asio::awaitable<LookupResult> exchange_tcp(asio::any_io_executor ex, const base::SocketAddress& server,
                                           base::ByteSpan query, std::uint16_t qtype,
                                           asio::steady_timer::time_point until) {
  const std::string where = server.to_string() + " over TCP";
  auto failed = [&](std::string text) { return LookupResult(base::fail(DnsLookupError{std::move(text)})); };
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer deadline(ex);
  deadline.expires_at(until);
  asio::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0), ec);
  if (ec) co_return failed("DNS query to " + where + " failed: " + ec.message());
  const OwnQueryPort own(socket.local_endpoint(ec).port());

  const asio::ip::tcp::endpoint to(server.ip, server.port);
  auto connected = co_await (socket.async_connect(to, use_tuple) || deadline.async_wait(use_tuple));
  if (connected.index() == 1) co_return failed("DNS query to " + where + " timed out");
  if (auto [connect_ec] = std::get<0>(connected); connect_ec)
    co_return failed("DNS query to " + where + " failed: " + connect_ec.message());

  base::Bytes framed;
  framed.reserve(query.size() + 2);
  base::ByteWriter w(framed);
  w.put_u16be(static_cast<std::uint16_t>(query.size()));
  w.put_bytes(query);
  const auto out = asio::buffer(framed);
  auto wrote = co_await (asio::async_write(socket, out, use_tuple) || deadline.async_wait(use_tuple));
  if (wrote.index() == 1) co_return failed("DNS query to " + where + " timed out");
  if (std::get<0>(std::get<0>(wrote))) co_return failed("DNS query to " + where + " failed");

  std::array<std::uint8_t, 2> prefix{};
  const auto prefix_buffer = asio::buffer(prefix);
  auto got = co_await (asio::async_read(socket, prefix_buffer, use_tuple) || deadline.async_wait(use_tuple));
  if (got.index() == 1) co_return failed("DNS query to " + where + " timed out");
  if (std::get<0>(std::get<0>(got))) co_return failed("DNS query to " + where + " failed");
  base::Bytes reply((std::size_t{prefix[0]} << 8) | prefix[1]);
  const auto reply_buffer = asio::buffer(reply);
  got = co_await (asio::async_read(socket, reply_buffer, use_tuple) || deadline.async_wait(use_tuple));
  if (got.index() == 1) co_return failed("DNS query to " + where + " timed out");
  if (std::get<0>(std::get<0>(got))) co_return failed("DNS query to " + where + " failed");
  auto parsed = parse_reply(reply, query, qtype);
  if (!parsed && !parsed.error().answers_query)
    co_return failed("DNS reply from " + where + " does not answer the query");
  if (!parsed) co_return malformed(where);
  co_return usable(*parsed, qtype, where);
}

// One query to one server: the first reply from that server that answers
// the query decides; anything else arriving meanwhile is ignored.
asio::awaitable<LookupResult> exchange(asio::any_io_executor ex, const base::SocketAddress& server,
                                       base::ByteSpan query, std::uint16_t qtype, std::chrono::milliseconds timeout,
                                       std::array<std::uint8_t, kReplyBufferSize>& buf) {
  const std::string where = server.to_string();
  auto failed = [&](std::string text) { return LookupResult(base::fail(DnsLookupError{std::move(text)})); };

  udp::socket socket(ex);
  asio::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  // In TUN mode the adapter would take the query and tunnel it.
  if (!ec) ec = platform::leave_by_physical_link(socket, server.ip);
  if (ec) co_return failed("DNS query to " + where + " failed: " + ec.message());
  const OwnQueryPort own(socket.local_endpoint(ec).port());

  const udp::endpoint to(server.ip, server.port);
  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query.data(), query.size()), to, use_tuple);
  (void)sent;
  if (send_ec) co_return failed("DNS query to " + where + " failed: " + send_ec.message());

  asio::steady_timer deadline(ex);
  deadline.expires_after(timeout);
  for (;;) {
    udp::endpoint from;
    auto outcome =
        co_await (socket.async_receive_from(asio::buffer(buf), from, use_tuple) || deadline.async_wait(use_tuple));
    if (outcome.index() == 1) co_return failed("DNS query to " + where + " timed out");
    auto [recv_ec, n] = std::get<0>(outcome);
    if (recv_ec) co_return failed("DNS query to " + where + " failed: " + recv_ec.message());
    base::ByteSpan reply(buf.data(), n);
    // A datagram that filled the buffer was cut by the receive: its end is
    // gone, as with a reply the server truncated itself.
    const bool cut = n == buf.size();
    if (from != to) continue;
    if (cut) co_return co_await exchange_tcp(ex, server, query, qtype, deadline.expiry());
    auto parsed = parse_reply(reply, query, qtype);
    // A datagram that does not answer our query is ignored: only the
    // reply to it decides.
    if (!parsed && !parsed.error().answers_query) continue;
    if (!parsed) co_return malformed(where);
    if (parsed->truncated) co_return co_await exchange_tcp(ex, server, query, qtype, deadline.expiry());
    co_return usable(*parsed, qtype, where);
  }
}

}  // namespace

UdpDnsLookup::UdpDnsLookup(asio::any_io_executor executor, ServerList servers,
                           std::chrono::milliseconds per_server_timeout, std::chrono::milliseconds budget)
    : executor_(std::move(executor)), servers_(std::move(servers)), timeout_(per_server_timeout), budget_(budget) {}

asio::awaitable<LookupResult> UdpDnsLookup::resolve(std::string name, std::uint16_t qtype) {
  auto query = encode_query(name, qtype, 0);
  if (!query || query->size() == kHeaderSize + 5) {
    co_return LookupResult(base::fail(DnsLookupError{"`" + base::printable(name) + "` is not a valid DNS name"}));
  }
  std::array<std::uint8_t, kReplyBufferSize> buf;
  std::optional<DnsLookupError> last;
  const auto give_up = std::chrono::steady_clock::now() + budget_;
  for (const auto& server : servers_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    // A fresh ID per exchange: a late reply to an earlier server's query
    // cannot be taken for this one.
    base::ByteWriter(*query).patch_u16be(0, random_query_id());
    auto result = co_await exchange(executor_, server, *query, qtype, std::min(timeout_, left), buf);
    if (result) co_return result;
    last = std::move(result).error();
  }
  co_return LookupResult(base::fail(last.value_or(DnsLookupError{"no upstream DNS answered"})));
}

}  // namespace vorn::dns
