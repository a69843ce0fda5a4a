#include "base/socket_address.hpp"

#include <array>

#include "base/ipv4_scope.hpp"

namespace vorn::base {
namespace {

std::optional<asio::ip::address_v4> parse_v4(std::string_view s) {
  std::array<unsigned char, 4> octets{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less; a fourth digit then fails the
    // check for a dot or for the end of the text.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    // A lone 0 is fine but 01 is refused, since some parsers read a leading zero as octal.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    octets[static_cast<std::size_t>(part)] = static_cast<unsigned char>(value);
  }
  if (i != s.size()) return std::nullopt;
  return asio::ip::address_v4(octets);
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view s) {
  // 45 characters is the longest textual IPv6 form, one with an embedded dotted quad.
  if (s.empty() || s.size() > 45) return std::nullopt;
  for (char c : s) {
    // This set leaves out '%', which is how zone indexes are kept from reaching the library
    // parser.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return std::nullopt;
  }
  asio::error_code ec;
  auto v6 = asio::ip::make_address_v6(std::string(s), ec);
  if (ec) return std::nullopt;
  return v6;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits give at most 99999, so the sum cannot overflow before the range check. Leading
  // zeros are accepted here: 00080 is port 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<asio::ip::address_v4> parse_ipv4_address(std::string_view text) { return parse_v4(text); }

std::optional<asio::ip::address> parse_ip_address(std::string_view text) {
  // The two forms cannot be confused, as an IPv6 literal needs a colon and parse_v4 accepts none.
  if (auto v4 = parse_v4(text)) return asio::ip::address(*v4);
  if (auto v6 = parse_v6(text)) return asio::ip::address(*v6);
  return std::nullopt;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A port is mandatory, so "[::1]" fails, as does anything other than a colon after the
    // bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto ip = parse_v6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddress{asio::ip::address(*ip), *port};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only IPv4 is tried without brackets: "::1:80" splits into "::1" and "80" and is refused,
  // because the last colon could equally belong to the address.
  auto ip = parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddress{asio::ip::address(*ip), *port};
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (ip.is_v6()) {
    out = "[" + ip.to_string() + "]";
  } else {
    out = ip.to_string();
  }
  out += ":" + std::to_string(port);
  return out;
}

bool is_loopback(const asio::ip::address& ip) {
  if (ip.is_v4()) return in_scope(ip.to_v4(), Ipv4Scope::Loopback);
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace vorn::base

namespace vorn::base {

std::optional<Ipv4Prefix> parse_ipv4_prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_v4(text.substr(0, slash));
  auto bits = text.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 2) return std::nullopt;
  unsigned prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > 32) return std::nullopt;
  return Ipv4Prefix{*ip, prefix};
}

}  // namespace vorn::base
