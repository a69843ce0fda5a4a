// IP literals and socket addresses as the configuration writes them:
// "a.b.c.d", "v6", "a.b.c.d:port" and "[v6]:port" — literals only, no names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace vorn::base {

struct SocketAddress {
  asio::ip::address ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Strict dotted-quad IPv4 (no leading zeros, no shorthand) or an IPv6 literal
// without zone index.
std::optional<asio::ip::address> parse_ip_address(std::string_view text);
// Four decimal octets only: no short, octal or hexadecimal forms.
std::optional<asio::ip::address_v4> parse_ipv4_address(std::string_view text);
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The parser's own wording when text is not a socket address.
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";
inline constexpr std::string_view kInvalidIpAddress = "invalid IP address syntax";

// Loopback as the configuration checks it: IPv4 127.x.x.x or exactly ::1.
bool is_loopback(const asio::ip::address& ip);

// An IPv4 peer of a dual-stack socket arrives as ::ffff:a.b.c.d; this gives
// a.b.c.d back, and any other address unchanged.
asio::ip::address unmapped(const asio::ip::address& ip);

}  // namespace vorn::base

namespace vorn::base {

struct Ipv4Prefix {
  asio::ip::address_v4 address;
  unsigned prefix = 0;  // 0..32
};

// "a.b.c.d/n" with n in 0..32; the address keeps its host bits.
std::optional<Ipv4Prefix> parse_ipv4_prefix(std::string_view text);

}  // namespace vorn::base
