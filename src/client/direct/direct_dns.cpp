#include "client/direct/direct_dns.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/ascii.hpp"
#include "base/error_text.hpp"
#include "dns/dns_wire.hpp"
#include "dns/query_id.hpp"
#include "platform/physical_link.hpp"

namespace vorn::client::direct {
namespace {

using asio::ip::address_v4;
using asio::ip::udp;
using base::ByteReader;
using base::ByteSpan;
using Kind = DirectDnsError::Kind;
using Addresses = std::vector<address_v4>;
using Lookup = base::Result<Addresses, DirectDnsError>;
using Skip = base::Status<DirectDnsError>;

constexpr std::size_t kReplyBufferSize = 1500;
constexpr std::size_t kMaxLabel = 63;
constexpr std::uint8_t kPointerMin = 192;
constexpr std::size_t kRecordFixedSize = 10;  // type, class, TTL, data length

DirectDnsError error(Kind kind, std::string text) { return DirectDnsError{kind, std::move(text)}; }
DirectDnsError invalid_data(std::string text) { return error(Kind::InvalidData, std::move(text)); }
DirectDnsError invalid_label() { return error(Kind::InvalidInput, "invalid DNS label"); }
DirectDnsError mismatched() { return invalid_data("mismatched DNS response"); }

// A name ends at a zero byte or after a compression pointer, which is not
// followed: only its two bytes are skipped.
Skip skip_name(ByteReader& r) {
  for (;;) {
    std::uint8_t len = 0;
    if (!r.get_u8(len)) return base::fail(invalid_data("truncated DNS name"));
    if (len == 0) return base::Unit{};
    if (len >= kPointerMin) {
      if (!r.skip(1)) return base::fail(invalid_data("truncated DNS pointer"));
      return base::Unit{};
    }
    if (len > kMaxLabel) return base::fail(invalid_label());
    if (!r.skip(len)) return base::fail(invalid_data("truncated DNS name"));
  }
}

std::string_view as_text(ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// RFC 5452 section 9.1: an answer counts only when it repeats the one
// question we asked, name case-insensitively (a resolver may echo it with
// other capitals), type and class exactly. `asked` is the question section
// of our query; `echoed` the reply's whole question section.
bool repeats_question(ByteSpan asked, ByteSpan echoed, std::uint16_t question_count) {
  if (question_count != 1 || asked.size() != echoed.size() || asked.size() < 5) return false;
  std::size_t name_size = asked.size() - 4;
  return base::ascii_iequals(as_text(asked.first(name_size)), as_text(echoed.first(name_size))) &&
         std::equal(asked.begin() + static_cast<std::ptrdiff_t>(name_size), asked.end(),
                    echoed.begin() + static_cast<std::ptrdiff_t>(name_size));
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
  if (response.size() < dns::kHeaderSize) return base::fail(invalid_data("short DNS response"));
  if (dns::message_id(response) != id || (response[2] & dns::kQrBit) == 0) return base::fail(mismatched());

  ByteReader r(response);
  r.skip(dns::kHeaderSize);
  const std::uint16_t questions = dns::question_count(response);
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (auto skipped = skip_name(r); !skipped) return base::fail(std::move(skipped).error());
    if (!r.skip(4)) return base::fail(invalid_data("truncated DNS question"));
  }
  ByteSpan asked = query.size() > dns::kHeaderSize ? query.subspan(dns::kHeaderSize) : ByteSpan{};
  ByteSpan echoed = response.subspan(dns::kHeaderSize, r.position() - dns::kHeaderSize);
  if (!repeats_question(asked, echoed, questions)) return base::fail(mismatched());

  const std::uint16_t answers = static_cast<std::uint16_t>((response[6] << 8) | response[7]);
  std::vector<address_v4> found;
  for (std::uint16_t i = 0; i < answers; ++i) {
    if (auto skipped = skip_name(r); !skipped) return base::fail(std::move(skipped).error());
    if (r.remaining() < kRecordFixedSize) return base::fail(invalid_data("truncated DNS answer"));
    std::uint16_t type = 0, klass = 0, length = 0;
    std::uint32_t ttl = 0;
    r.get_u16be(type);
    r.get_u16be(klass);
    r.get_u32be(ttl);
    r.get_u16be(length);
    ByteSpan data;
    if (!r.get_bytes(length, data)) return base::fail(invalid_data("truncated DNS rdata"));
    if (type != dns::kTypeA || klass != dns::kClassIn || data.size() != 4) continue;
    found.emplace_back(address_v4::bytes_type{data[0], data[1], data[2], data[3]});
  }
  return found;
}

std::vector<udp::endpoint> default_direct_dns_servers() {
  return {udp::endpoint(address_v4({8, 8, 8, 8}), 53), udp::endpoint(address_v4({1, 1, 1, 1}), 53)};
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
