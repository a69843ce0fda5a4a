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
#include "base/transport_counters.hpp"
#include "client/direct/direct_connect.hpp"
#include "client/direct/tunnel_relay.hpp"
#include "client/inbound/proxy_tunnel.hpp"
#include "client/inbound/socks5_udp.hpp"
#include "client/inbound/socks5_udp_relay.hpp"
#include "base/socket_deadline.hpp"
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
constexpr std::chrono::milliseconds kEarlyDataWindow{50};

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
      co_return failed(socks5::invalid_domain_text(*bad));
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

// Whatever the client sends within 50 ms of its request rides in the
// Connect request; nothing arriving (or the client ending) leaves it empty.
asio::awaitable<base::Bytes> read_early_data(tcp::socket& s, std::uint64_t limit) {
  base::Bytes early;
  if (limit == 0) co_return early;
  early.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, cloak::VFLOW_MAX_INITIAL_DATA)));
  std::size_t n = 0;
  {
    base::SocketDeadline window(s, kEarlyDataWindow);
    auto [ec, got] = co_await s.async_read_some(asio::buffer(early), use_tuple);
    if (!ec) n = got;
  }
  early.resize(n);
  base::transport_counters().add(base::Counter::data_bytes_sent, n);
  co_return early;
}

asio::awaitable<Status> connect_through_tunnel(ProxyContext& ctx, tcp::socket& s, Request request,
                                               std::string upstream) {
  base::Bytes early = co_await read_early_data(s, ctx.config->zero_rtt_max);
  auto vflow = cloak::VflowRequest::make(cloak::VflowCommand::Connect, std::move(request.target), request.port,
                                         std::move(early));
  auto opened = co_await open_proxy_tunnel(ctx, TunnelKind::Pooled, "open SOCKS TCP stream", std::move(upstream),
                                           std::move(vflow));
  if (!opened) {
    co_await write_quietly(s, asio::buffer(socks5::failure_reply(socks5::kGeneralFailure)));
    co_return failed("open stream failed: " + opened.error());
  }
  TunnelStream tunnel = std::move(opened).value();
  auto reply = socks5::success_reply(asio::ip::address_v4::loopback(), 0);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), use_tuple); ec)
    co_return failed(base::os_error_text(ec));
  co_return co_await relay_tunnel(s, tunnel.stream, std::nullopt);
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
  co_return co_await connect_through_tunnel(ctx, s, std::move(request), std::move(outcome.upstream));
}

asio::awaitable<Negotiated> negotiate_within_deadline(tcp::socket& s) {
  base::SocketDeadline deadline(s, kNegotiationDeadline);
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
