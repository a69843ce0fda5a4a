#include "client/direct/direct_dns.hpp"

#include <array>
#include <optional>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/error_text.hpp"
#include "base/socket_address.hpp"
#include "dns/dns_reply.hpp"
#include "dns/dns_wire.hpp"
#include "dns/query_id.hpp"
#include "platform/physical_link.hpp"

namespace vorn::client::direct {
namespace {

using asio::ip::address_v4;
using asio::ip::udp;
using base::ByteSpan;
using Kind = DirectDnsError::Kind;
using Addresses = std::vector<address_v4>;
using Lookup = base::Result<Addresses, DirectDnsError>;

constexpr std::size_t kReplyBufferSize = 1500;
constexpr std::size_t kMaxLabel = 63;

DirectDnsError error(Kind kind, std::string text) { return DirectDnsError{kind, std::move(text)}; }
DirectDnsError invalid_data(std::string text) { return error(Kind::InvalidData, std::move(text)); }
DirectDnsError invalid_label() { return error(Kind::InvalidInput, "invalid DNS label"); }
DirectDnsError mismatched() { return invalid_data("mismatched DNS response"); }

// The shared reply parser's faults as this client words them.
DirectDnsError reply_error(dns::ReplyErrorKind kind) {
  switch (kind) {
    case dns::ReplyErrorKind::Short: return invalid_data("short DNS response");
    case dns::ReplyErrorKind::Mismatched: return mismatched();
    case dns::ReplyErrorKind::TruncatedName: return invalid_data("truncated DNS name");
    case dns::ReplyErrorKind::TruncatedPointer: return invalid_data("truncated DNS pointer");
    case dns::ReplyErrorKind::BadLabel: return invalid_label();
    case dns::ReplyErrorKind::TruncatedQuestion: return invalid_data("truncated DNS question");
    case dns::ReplyErrorKind::TruncatedAnswer: return invalid_data("truncated DNS answer");
    case dns::ReplyErrorKind::TruncatedRdata: return invalid_data("truncated DNS rdata");
  }
  return invalid_data("malformed DNS response");
}

// Runs one operation on the exchange's own context until it completes or
// the limit passes; an operation cut off by the limit reads as timed out,
// as it would with the socket's own receive and send time-outs.
template <typename Start>
asio::error_code run_with_limit(asio::io_context& io, udp::socket& socket, std::chrono::milliseconds limit,
                                std::size_t& transferred, Start start) {
  asio::error_code result;
  bool limit_passed = false;
  asio::steady_timer timer(io, limit);
  timer.async_wait([&](const asio::error_code& ec) {
    if (ec) return;
    limit_passed = true;
    asio::error_code ignored;
    socket.cancel(ignored);
  });
  start([&](const asio::error_code& ec, std::size_t n) {
    result = ec;
    transferred = n;
    timer.cancel();
  });
  io.restart();
  io.run();
  if (limit_passed && result == asio::error::operation_aborted) return asio::error::timed_out;
  return result;
}

DirectDnsError socket_error(const asio::error_code& ec) { return error(Kind::Io, base::error_text(ec)); }

// One server's exchange. The route is taken before the socket and released
// after it is closed, whatever the outcome.
Lookup ask_server(std::string_view name, const udp::endpoint& server, const InstallServerRoute& install_route,
                  std::chrono::milliseconds timeout) {
  if (!server.address().is_v4()) return base::fail(error(Kind::InvalidInput, "direct DNS server must be IPv4"));
  RouteHolder route;
  if (install_route) {
    auto installed = install_route(server.address().to_v4());
    if (!installed) return base::fail(error(Kind::Io, "DNS host route install failed: " + installed.error()));
    route = std::move(installed).value();
  }

  asio::io_context io(1);
  udp::socket socket(io);
  asio::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(address_v4::any(), 0), ec);
  // In TUN mode the adapter would take the query and tunnel it.
  if (!ec) ec = platform::leave_by_physical_link(socket, server.address());
  if (!ec) socket.connect(server, ec);
  if (ec) return base::fail(socket_error(ec));

  // A fresh ID from the random source for each exchange: a sender who cannot
  // see the query cannot guess which reply will be taken.
  const std::uint16_t id = dns::random_query_id();
  auto query = build_direct_query(name, id);
  if (!query) return base::fail(std::move(query).error());

  std::size_t sent = 0;
  ec = run_with_limit(io, socket, timeout, sent,
                      [&](auto handler) { socket.async_send(asio::buffer(query.value()), std::move(handler)); });
  if (ec) return base::fail(socket_error(ec));

  std::array<std::uint8_t, kReplyBufferSize> buffer;
  std::size_t received = 0;
  ec = run_with_limit(io, socket, timeout, received,
                      [&](auto handler) { socket.async_receive(asio::buffer(buffer), std::move(handler)); });
  if (ec) return base::fail(socket_error(ec));

  auto addresses = parse_direct_response(ByteSpan(buffer.data(), received), id, query.value());
  if (addresses && addresses->empty()) return base::fail(error(Kind::NotFound, "empty DNS answer"));
  return addresses;
}

}  // namespace

base::Result<base::Bytes, DirectDnsError> build_direct_query(std::string_view name, std::uint16_t id) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Every label must be 1 to 63 bytes: an empty name, an empty label and an
  // overlong one are refused before anything is sent.
  for (std::string_view rest = name;;) {
    std::size_t dot = rest.find('.');
    std::size_t label = dot == std::string_view::npos ? rest.size() : dot;
    if (label == 0 || label > kMaxLabel) return base::fail(invalid_label());
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // With every label valid, the codec refuses only a name over 255 bytes on
  // the wire, which no server would take either.
  auto query = dns::encode_query(name, dns::kTypeA, id);
  if (!query) return base::fail(error(Kind::InvalidInput, "DNS name too long"));
  return std::move(*query);
}

base::Result<std::vector<address_v4>, DirectDnsError> parse_direct_response(ByteSpan response, std::uint16_t id,
                                                                            ByteSpan query) {
  if (query.size() < dns::kHeaderSize || dns::message_id(query) != id) return base::fail(mismatched());
  auto parsed = dns::parse_reply(response, query, dns::kTypeA);
  if (!parsed) return base::fail(reply_error(parsed.error().kind));
  std::vector<address_v4> found;
  found.reserve(parsed->addresses.size());
  for (const asio::ip::address& address : parsed->addresses) found.push_back(address.to_v4());
  return found;
}

std::vector<udp::endpoint> default_direct_dns_servers() {
  return {udp::endpoint(address_v4({8, 8, 8, 8}), 53), udp::endpoint(address_v4({1, 1, 1, 1}), 53)};
}

std::vector<udp::endpoint> direct_dns_servers(const std::optional<std::string>& upstream_direct) {
  if (upstream_direct) {
    if (auto configured = base::parse_socket_address(*upstream_direct))
      return {udp::endpoint(configured->ip, configured->port)};
  }
  return default_direct_dns_servers();
}

base::Result<std::vector<address_v4>, DirectDnsError> resolve_direct_a(std::string_view name,
                                                                       const std::vector<udp::endpoint>& servers,
                                                                       const InstallServerRoute& install_route,
                                                                       std::chrono::milliseconds timeout) {
  std::optional<DirectDnsError> last;
  for (const auto& server : servers) {
    auto outcome = ask_server(name, server, install_route, timeout);
    if (outcome) return outcome;
    last = std::move(outcome).error();
  }
  return base::fail(last.value_or(error(Kind::NotFound, "no DNS answer")));
}

}  // namespace vorn::client::direct
