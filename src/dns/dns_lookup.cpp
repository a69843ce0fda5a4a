#include "dns/dns_lookup.hpp"

#include <array>
#include <optional>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/printable.hpp"
#include "base/use_tuple.hpp"
#include "dns/dns_wire.hpp"
#include "dns/query_id.hpp"
#include "platform/physical_link.hpp"

namespace vorn::dns {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using base::use_tuple;
constexpr std::size_t kReplyBufferSize = 1500;

std::uint8_t ascii_lower(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b; }

// RFC 5452 section 9.1: a reply is accepted only when it is a response with
// our ID and repeats our question (name case-insensitively, type and class
// exactly). The sender's address is checked by the caller.
bool answers_query(base::ByteSpan query, base::ByteSpan reply) {
  if (reply.size() < kHeaderSize) return false;
  if (message_id(reply) != message_id(query) || (reply[2] & 0x80) == 0) return false;
  if (question_count(reply) != 1) return false;
  auto q = parse_question(reply);
  if (!q) return false;
  std::size_t asked_len = query.size() - kHeaderSize;
  if (q->question_end() - kHeaderSize != asked_len) return false;
  std::size_t name_end = q->name_end;
  for (std::size_t i = kHeaderSize; i < query.size(); ++i) {
    bool same = i < name_end ? ascii_lower(reply[i]) == ascii_lower(query[i]) : reply[i] == query[i];
    if (!same) return false;
  }
  return true;
}

std::string_view type_name(std::uint16_t qtype) {
  switch (qtype) {
    case kTypeA: return "A";
    case kTypeAaaa: return "AAAA";
    default: return "matching";
  }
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
    if (from != to || !answers_query(query, reply)) continue;

    auto addresses = parse_answers(reply, qtype);
    if (!addresses) co_return failed("DNS reply from " + where + " is malformed");
    if (addresses->empty()) {
      co_return failed("DNS reply from " + where + " has no " + std::string(type_name(qtype)) + " records");
    }
    co_return LookupResult(std::move(addresses).value());
  }
}

}  // namespace

UdpDnsLookup::UdpDnsLookup(asio::any_io_executor executor, ServerList servers,
                           std::chrono::milliseconds per_server_timeout)
    : executor_(std::move(executor)), servers_(std::move(servers)), timeout_(per_server_timeout) {}

asio::awaitable<LookupResult> UdpDnsLookup::resolve(std::string name, std::uint16_t qtype) {
  auto query = encode_query(name, qtype, 0);
  if (!query || query->size() == kHeaderSize + 5) {
    co_return LookupResult(base::fail(DnsLookupError{"`" + base::printable(name) + "` is not a valid DNS name"}));
  }
  std::array<std::uint8_t, kReplyBufferSize> buf;
  std::optional<DnsLookupError> last;
  for (const auto& server : servers_) {
    // A fresh ID per exchange: a late reply to an earlier server's query
    // cannot be taken for this one.
    base::ByteWriter(*query).patch_u16be(0, random_query_id());
    auto result = co_await exchange(executor_, server, *query, qtype, timeout_, buf);
    if (result) co_return result;
    last = std::move(result).error();
  }
  co_return LookupResult(base::fail(last.value_or(DnsLookupError{"no upstream DNS answered"})));
}

}  // namespace vorn::dns
