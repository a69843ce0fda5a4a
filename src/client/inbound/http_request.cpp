#include "client/inbound/http_request.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/socket_address.hpp"
#include "base/utf8.hpp"

namespace vorn::client {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Literal addresses become typed IPv4 or IPv6 destinations; text that does not parse as an address
// is kept as a domain name.
base::Destination host_target(std::string_view host) {
  if (auto ip = base::parse_ip_address(host)) {
    if (ip->is_v4()) return base::Destination::ipv4(ip->to_v4());
    return base::Destination::ipv6(ip->to_v6());
  }
  return base::Destination::domain(std::string(host));
}

// The value of a run of decimal digits, leading zeros and all ("000080" is
// 80); anything above 65535 reads as 65536, which no caller takes.
std::optional<std::uint32_t> port_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap is applied at each digit, so v stays at or below 65536 and the product is far from
    // 32-bit overflow: "70000" goes 7, 70, 700, 7000, 65536.
    v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  return v;
}

// The header lines from the end of the request line on, for an origin that
// gets this one request: the connection's own options (Connection,
// Proxy-Connection, Keep-Alive) give way to "Connection: close", so the
// origin ends the exchange and the program opens a new connection for its
// next request, wherever that goes. An upgrade keeps its lines unchanged.
void append_header_lines(std::string& out, std::string_view rest, bool upgrade) {
  if (upgrade) {
    out.append(rest);
    return;
  }
  // `rest` is CR LF, the header lines, CR LF.
  std::string_view lines = rest.substr(2, rest.size() - 4);
  out.append("\r\n");
  while (!lines.empty()) {
    auto eol = lines.find('\n');
    std::string_view line = lines.substr(0, eol == std::string_view::npos ? lines.size() : eol + 1);
    lines.remove_prefix(line.size());
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (base::ascii_iequals(name, "connection") || base::ascii_iequals(name, "proxy-connection") ||
        base::ascii_iequals(name, "keep-alive"))
      continue;
    out.append(line);
  }
  out.append("Connection: close\r\n\r\n");
}

}  // namespace

std::optional<HttpAuthority> parse_authority(std::string_view text, std::uint16_t default_port) {
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // Must come before the colon split: a bare "::1" would otherwise be cut at its last colon into
  // host ":" and port 1.
  if (auto ip = base::parse_ip_address(text)) return HttpAuthority{host_target(text), default_port};
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = base::parse_ip_address(text.substr(1, close - 1));
    if (!ip || !ip->is_v6()) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    std::uint16_t port = default_port;
    if (!rest.empty()) {
      // Port 0 parses here: the IPv6 target is refused after parsing, like any other.
      auto p = rest.front() == ':' ? port_digits(rest.substr(1)) : std::nullopt;
      if (!p || *p > 65535) return std::nullopt;
      port = static_cast<std::uint16_t>(*p);
    }
    return HttpAuthority{base::Destination::ipv6(ip->to_v6()), port};
  }
  // "example.com:8080" gives example.com and 8080, while "example.com:0" falls through and keeps
  // all its text as the name, with the default port.
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    // A suffix that is no port from 1 to 65535 leaves the whole text a name.
    auto p = port_digits(text.substr(colon + 1));
    if (p && *p >= 1 && *p <= 65535)
      return HttpAuthority{host_target(text.substr(0, colon)), static_cast<std::uint16_t>(*p)};
  }
  return HttpAuthority{base::Destination::domain(std::string(text)), default_port};
}

std::optional<HttpRequest> parse_http_request(std::string_view head, std::string_view leftover) {
  if (!base::is_valid_utf8(head)) return std::nullopt;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  if (tokens.size() != 3 || !tokens[2].starts_with("HTTP/")) return std::nullopt;
  const std::string_view method = tokens[0], target = tokens[1], version = tokens[2];

  HttpRequest request;
  if (base::ascii_iequals(method, "CONNECT")) {
    auto authority = parse_authority(target, 443);
    if (!authority) return std::nullopt;
    request.connect = true;
    request.destination = std::move(*authority);
    request.pending.assign(leftover.begin(), leftover.end());
    return request;
  }

  // The head's lines are forwarded: a blank line before its end (a bare LF
  // line) would end the head early for the origin, and what follows would
  // reach it as a request of its own.
  if (head.size() < 4) return std::nullopt;
  const std::string_view before_end = head.substr(0, head.size() - 2);
  if (before_end.find("\n\r\n") != std::string_view::npos || before_end.find("\n\n") != std::string_view::npos)
    return std::nullopt;

  std::string_view path;
  std::optional<HttpAuthority> authority;
  if (istarts_with(target, "http://")) {
    std::string_view rest = target.substr(7);
    auto end = rest.find_first_of("/?#");
    authority = parse_authority(rest.substr(0, end), 80);
    path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  } else if (target.starts_with("/") || target == "*") {
    path = target;
    std::string_view headers = head.substr(line_end + 2);
    while (!headers.empty()) {
      auto eol = headers.find('\n');
      std::string_view h = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
      if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
      auto colon = h.find(':');
      if (colon == std::string_view::npos || !base::ascii_iequals(h.substr(0, colon), "host")) continue;
      std::string_view value = trim(h.substr(colon + 1));
      if (value.empty()) continue;
      authority = parse_authority(value, 80);
      break;
    }
  }
  if (!authority) return std::nullopt;
  auto end = HttpMessageEnd::of_request(head);
  if (!end) return std::nullopt;
  request.destination = std::move(*authority);
  std::string rewritten;
  rewritten.reserve(head.size() + leftover.size() + 32);
  rewritten.append(method).append(" ").append(path).append(" ").append(version);
  append_header_lines(rewritten, head.substr(line_end), end->unbounded_body());
  // A request the program sent behind this one (pipelined) is dropped here;
  // it gets its answer on a connection of its own.
  const std::size_t body = end->consume({reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size()});
  rewritten.append(leftover.substr(0, body));
  request.pending.assign(rewritten.begin(), rewritten.end());
  request.message_end = *end;
  return request;
}

}  // namespace vorn::client
