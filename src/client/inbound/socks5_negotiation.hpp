// The SOCKS5 greeting and request of one TCP connection (RFC 1928, no
// authentication): the part of the proxy port that parses what a local
// application sends before any route is chosen.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/failure.hpp"
#include "base/destination.hpp"
#include "base/result.hpp"

namespace vorn::client::socks5 {

inline constexpr std::uint8_t kSucceeded = 0x00;
inline constexpr std::uint8_t kGeneralFailure = 0x01;
inline constexpr std::uint8_t kNotAllowed = 0x02;
inline constexpr std::uint8_t kHostUnreachable = 0x04;
inline constexpr std::uint8_t kCommandNotSupported = 0x07;
inline constexpr std::uint8_t kAddressTypeNotSupported = 0x08;

inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandUdpAssociate = 0x03;

// 05 REP 00 01 00 00 00 00 00 00
std::array<std::uint8_t, 10> failure_reply(std::uint8_t rep);
base::Bytes success_reply(const asio::ip::address& bound, std::uint16_t port);

// A request to serve: CONNECT or UDP ASSOCIATE with its target.
struct Request {
  std::uint8_t command = 0;
  base::Destination target;
  std::uint16_t port = 0;
};

// What negotiation produced: a request, or an end (with or without an
// error) that has already been answered.
using Negotiated = std::variant<Request, base::Status<base::Failure>>;

// Reads the greeting, accepts "no authentication" and reads the request,
// answering refusals itself. The connection's first byte is still unread.
asio::awaitable<Negotiated> negotiate(asio::ip::tcp::socket& s);

// Writes a reply whose delivery nothing depends on (the connection ends next).
asio::awaitable<void> write_quietly(asio::ip::tcp::socket& s, asio::const_buffer data);

}  // namespace vorn::client::socks5
