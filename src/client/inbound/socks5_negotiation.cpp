/*
 * Reads a client's SOCKS5 greeting and request in the order the protocol sends them, and builds
 * the reply messages. negotiate reads fixed lengths or lengths the client has just announced, so a
 * skipped field would shift everything after it. It returns a Request when the caller should go
 * on, otherwise a status that is either an error to report or a quiet end. The success reply to a
 * request is left to the caller, since no route is known yet.
 */
#include "client/inbound/socks5_negotiation.hpp"

#include <cstdio>
#include <optional>
#include <span>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/failure.hpp"
#include "base/use_tuple.hpp"
#include "base/utf8.hpp"
#include "client/inbound/socks5_udp.hpp"

namespace vorn::client::socks5 {

std::array<std::uint8_t, 10> failure_reply(std::uint8_t rep) { return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

// The reply has 10 bytes for IPv4 (4 + 4 + 2) and 22 for IPv6 (4 + 16 + 2). The type byte must
// match the address written after it, as the client uses it to find the port.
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

asio::awaitable<void> write_quietly(asio::ip::tcp::socket& s, asio::const_buffer data) {
  // use_tuple turns a write error into a returned value, which is dropped here.
  co_await asio::async_write(s, data, base::use_tuple);
}

namespace {

using asio::ip::tcp;
using base::use_tuple;
using Status = base::Status<base::Failure>;

const Status kQuietEnd = base::Unit{};

Status failed(base::Failure failure) { return base::fail(std::move(failure)); }
Status failed(std::string text) { return base::fail(base::Failure(std::move(text))); }

// Reads exactly out.size() bytes; a short stream is "early eof".
asio::awaitable<std::optional<base::Failure>> read_exact(tcp::socket& s, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()), use_tuple);
  if (!ec) co_return std::nullopt;
  if (ec == asio::error::eof) co_return base::Failure(std::string("early eof"));
  co_return base::os_failure(ec);
}

}  // namespace

asio::awaitable<Negotiated> negotiate(tcp::socket& s) {
  std::array<std::uint8_t, 4> head{};
  if (auto e = co_await read_exact(s, std::span(head).first(2))) co_return failed(std::move(*e));
  if (head[0] != 0x05) co_return kQuietEnd;
  std::array<std::uint8_t, 255> methods{};
  // head[1] is the method count, at most 255, so it cannot exceed the array; a count of 0 reads
  // nothing and leads to the 05 FF refusal.
  if (auto e = co_await read_exact(s, std::span(methods).first(head[1]))) co_return failed(std::move(*e));
  bool no_auth = false;
  for (std::size_t i = 0; i < head[1]; ++i) no_auth = no_auth || methods[i] == 0x00;
  if (!no_auth) {
    static constexpr std::array<std::uint8_t, 2> refuse{0x05, 0xFF};
    co_await write_quietly(s, asio::buffer(refuse));
    co_return kQuietEnd;
  }
  static constexpr std::array<std::uint8_t, 2> accept{0x05, 0x00};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(accept), use_tuple); ec)
    co_return failed(base::os_failure(ec));

  if (auto e = co_await read_exact(s, head)) co_return failed(std::move(*e));
  const std::uint8_t ver = head[0], cmd = head[1], rsv = head[2], atyp = head[3];
  if (ver != 0x05 || rsv != 0x00) {
    // The temporary reply array lives until the whole co_await expression is done, so the buffer
    // stays valid during the write.
    co_await write_quietly(s, asio::buffer(failure_reply(kGeneralFailure)));
    co_return failed("invalid SOCKS5 request");
  }
  if (cmd != kCommandConnect && cmd != kCommandUdpAssociate) {
    co_await write_quietly(s, asio::buffer(failure_reply(kCommandNotSupported)));
    co_return kQuietEnd;
  }

  Request request{cmd, base::Destination::ipv4({}), 0};
  if (atyp == 0x01) {
    std::array<std::uint8_t, 4> a{};
    if (auto e = co_await read_exact(s, a)) co_return failed(std::move(*e));
    request.target = base::Destination::ipv4(asio::ip::address_v4(a));
  } else if (atyp == 0x03) {
    std::array<std::uint8_t, 1> len{};
    if (auto e = co_await read_exact(s, len)) co_return failed(std::move(*e));
    if (len[0] == 0) co_return failed("invalid SOCKS5 domain length");
    std::string name(len[0], '\0');
    if (auto e = co_await read_exact(s, {reinterpret_cast<std::uint8_t*>(name.data()), name.size()}))
      co_return failed(std::move(*e));
    // Checked here so that a returned Request does not carry a name with invalid UTF-8.
    if (auto bad = base::first_invalid_utf8(name)) co_return failed(invalid_domain_text(*bad));
    request.target = base::Destination::domain(std::move(name));
  } else if (atyp == 0x04) {
    std::array<std::uint8_t, 16> a{};
    if (auto e = co_await read_exact(s, a)) co_return failed(std::move(*e));
    request.target = base::Destination::ipv6(asio::ip::address_v6(a));
  } else {
    co_await write_quietly(s, asio::buffer(failure_reply(kAddressTypeNotSupported)));
    // Room for two hex digits and the closing NUL: type 5 gives "05".
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", atyp);
    co_return failed("unsupported SOCKS5 ATYP 0x" + std::string(hex));
  }
  std::array<std::uint8_t, 2> port{};
  if (auto e = co_await read_exact(s, port)) co_return failed(std::move(*e));
  // High byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  request.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return request;
}

}  // namespace vorn::client::socks5
