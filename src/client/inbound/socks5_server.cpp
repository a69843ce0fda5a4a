#include "client/inbound/socks5_server.hpp"

#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/os_error.hpp"
#include "base/output.hpp"
#include "base/utf8.hpp"
#include "client/direct/direct_connect.hpp"
#include "client/inbound/socket_deadline.hpp"
#include "client/route/route_decision.hpp"

namespace vorn::client {
namespace socks5 {

std::array<std::uint8_t, 10> failure_reply(std::uint8_t rep) { return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

base::Bytes success_reply(const asio::ip::address& bound, std::uint16_t port) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.put_u8(0x05);
  w.put_u8(kSucceeded);
  w.put_u8(0x00);
  if (bound.is_v4()) {
    w.put_u8(0x01);
    auto b = bound.to_v4().to_bytes();
    w.put_bytes(b);
  } else {
    w.put_u8(0x04);
    auto b = bound.to_v6().to_bytes();
    w.put_bytes(b);
  }
  w.put_u16be(port);
  return out;
}

}  // namespace socks5

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kNegotiationDeadline{5};

using Status = base::Status<std::string>;

// What negotiation produced: a request to serve, or an end (with or
// without an error) that has already been answered.
struct Request {
  std::uint8_t command = 0;
  cloak::TargetAddress target;
  std::uint16_t port = 0;
};
using Negotiated = std::variant<Request, Status>;

const Status kQuietEnd = base::Unit{};

Status failed(std::string text) { return base::fail(std::move(text)); }

// Reads exactly out.size() bytes; a short stream is "early eof".
asio::awaitable<std::optional<std::string>> read_exact(tcp::socket& s, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()), use_tuple);
  if (!ec) co_return std::nullopt;
  if (ec == asio::error::eof) co_return std::string("early eof");
  co_return base::os_error_text(ec);
}

asio::awaitable<void> write_quietly(tcp::socket& s, asio::const_buffer data) {
  co_await asio::async_write(s, data, use_tuple);
}

asio::awaitable<Negotiated> negotiate(tcp::socket& s) {
  std::array<std::uint8_t, 4> head{};
  if (auto e = co_await read_exact(s, std::span(head).first(2))) co_return failed(*e);
  if (head[0] != 0x05) co_return kQuietEnd;
  std::array<std::uint8_t, 255> methods{};
  if (auto e = co_await read_exact(s, std::span(methods).first(head[1]))) co_return failed(*e);
  bool no_auth = false;
  for (std::size_t i = 0; i < head[1]; ++i) no_auth = no_auth || methods[i] == 0x00;
  if (!no_auth) {
    static constexpr std::array<std::uint8_t, 2> refuse{0x05, 0xFF};
    co_await write_quietly(s, asio::buffer(refuse));
    co_return kQuietEnd;
  }
  static constexpr std::array<std::uint8_t, 2> accept{0x05, 0x00};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(accept), use_tuple); ec)
    co_return failed(base::os_error_text(ec));

  if (auto e = co_await read_exact(s, head)) co_return failed(*e);
  const std::uint8_t ver = head[0], cmd = head[1], rsv = head[2], atyp = head[3];
  if (ver != 0x05 || rsv != 0x00) {
    co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kGeneralFailure)));
    co_return failed("invalid SOCKS5 request");
  }
  if (cmd != 0x01 && cmd != 0x03) {
    co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kCommandNotSupported)));
    co_return kQuietEnd;
  }

  Request request{cmd, cloak::TargetAddress::ipv4({}), 0};
  if (atyp == 0x01) {
    std::array<std::uint8_t, 4> a{};
    if (auto e = co_await read_exact(s, a)) co_return failed(*e);
    request.target = cloak::TargetAddress::ipv4(asio::ip::address_v4(a));
  } else if (atyp == 0x03) {
    std::array<std::uint8_t, 1> len{};
    if (auto e = co_await read_exact(s, len)) co_return failed(*e);
    if (len[0] == 0) co_return failed("invalid SOCKS5 domain length");
    std::string name(len[0], '\0');
    if (auto e = co_await read_exact(s, {reinterpret_cast<std::uint8_t*>(name.data()), name.size()}))
      co_return failed(*e);
    if (auto bad = base::first_invalid_utf8(name))
      co_return failed("invalid utf-8 sequence in SOCKS5 domain from index " + std::to_string(*bad));
    request.target = cloak::TargetAddress::domain(std::move(name));
  } else if (atyp == 0x04) {
    std::array<std::uint8_t, 16> a{};
    if (auto e = co_await read_exact(s, a)) co_return failed(*e);
    request.target = cloak::TargetAddress::ipv6(asio::ip::address_v6(a));
  } else {
    co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kAddressTypeNotSupported)));
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", atyp);
    co_return failed("unsupported SOCKS5 ATYP 0x" + std::string(hex));
  }
  std::array<std::uint8_t, 2> port{};
  if (auto e = co_await read_exact(s, port)) co_return failed(*e);
  request.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return request;
}

// The pool map is not part of this build yet, so a tunnel can never be
// opened; this is the text opening reports when no pool exists.
std::string no_pool(std::string_view label, const std::string& id) {
  return std::string(label) + ": no pool for upstream `" + id + "`";
}

asio::awaitable<Status> serve_connect(ProxyContext& ctx, tcp::socket& s, Request request) {
  if (request.target.type() == cloak::TargetAddress::Type::Ipv6) {
    co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kHostUnreachable)));
    co_return kQuietEnd;
  }
  if (request.target.type() == cloak::TargetAddress::Type::Ipv4) {
    auto v4 = std::get<asio::ip::address_v4>(request.target.value);
    if (dns::FakeIpPool::in_fake_range(v4)) {
      auto name = ctx.fake_ips->reverse_lookup(v4);
      if (!name) {
        co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kHostUnreachable)));
        co_return kQuietEnd;
      }
      request.target = cloak::TargetAddress::domain(std::move(*name));
    }
  }
  RouteOutcome outcome = decide_route(*ctx.rules, *ctx.config, ctx.pools,
                                      RouteRequest{route_target_of(request.target), request.port, std::nullopt, false});
  switch (outcome.kind) {
    case RouteOutcome::Kind::Block:
      co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kNotAllowed)));
      co_return kQuietEnd;
    case RouteOutcome::Kind::Direct: {
      auto reply = socks5::success_reply(asio::ip::address_v4::any(), 0);
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), use_tuple); ec)
        co_return failed(base::os_error_text(ec));
      co_return co_await connect_direct(ctx.blocking, request.target, request.port, s, {});
    }
    case RouteOutcome::Kind::Tunnel: break;
  }
  co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kGeneralFailure)));
  co_return failed("open stream failed: " + no_pool("open SOCKS TCP stream", outcome.upstream));
}

asio::awaitable<Status> serve_udp_associate(ProxyContext& ctx, tcp::socket& s) {
  asio::ip::udp::socket relay(s.get_executor());
  asio::error_code ec;
  relay.open(asio::ip::udp::v4(), ec);
  if (!ec) relay.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) co_return failed(base::os_error_text(ec));
  const std::string& id = ctx.config->default_upstream_id();
  base::err_line("socks-udp: dedicated UDP_ASSOCIATE stream failed (" + no_pool("open SOCKS UDP dedicated stream", id) +
                 "); falling back to shared pool");
  co_return failed(no_pool("open SOCKS UDP stream (shared pool fallback)", id));
}

asio::awaitable<Negotiated> negotiate_within_deadline(tcp::socket& s) {
  SocketDeadline deadline(s, kNegotiationDeadline);
  Negotiated result = co_await negotiate(s);
  if (deadline.expired()) co_return kQuietEnd;  // out of time: closed without a reply
  co_return result;
}

}  // namespace

asio::awaitable<base::Status<std::string>> serve_socks5(std::shared_ptr<ProxyContext> ctx, tcp::socket& socket) {
  Negotiated negotiated = co_await negotiate_within_deadline(socket);
  if (auto* end = std::get_if<Status>(&negotiated)) co_return std::move(*end);
  Request request = std::get<Request>(std::move(negotiated));
  if (request.command == 0x01) co_return co_await serve_connect(*ctx, socket, std::move(request));
  co_return co_await serve_udp_associate(*ctx, socket);
}

}  // namespace vorn::client
