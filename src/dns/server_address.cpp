/*
 * Splits server text into host and port, then turns the host into socket addresses: a literal is
 * used at once, a name goes through the given DnsLookup as an A query. The other two coroutines
 * build on that resolution. upstream_addresses prefers pinned addresses and puts the server text
 * into its errors, while bootstrap_server turns a failure into a warning line, so its caller gets
 * an outcome instead of an error.
 */
#include "dns/server_address.hpp"

#include <algorithm>

#include "dns/dns_wire.hpp"
#include "routing/utf8_text.hpp"

namespace vorn::dns {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Unicode white space as the geosite reader trims it, so that a text wrapped
// in U+00A0 or U+3000 is still read as the literal it holds.
std::string_view trim(std::string_view s) {
  // Text that is not valid UTF-8 falls through to the byte-wise loops, which strip ASCII blanks
  // only.
  if (!routing::describe_utf8_error(s)) return routing::trim_unicode_space(s);
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal, one optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the next step at 65535 * 10 + 9 at most, so the 32-bit value
    // cannot wrap however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

ServerAddressError error(std::string text) { return {std::move(text)}; }

}  // namespace

base::Result<ServerHostPort, ServerAddressError> split_server_text(std::string_view server) {
  std::string_view text = trim(server);
  std::size_t colon = text.rfind(':');
  // "example.com:8443" gives that host and port 8443; "2001:db8::1" has a further colon before the
  // last one and stays whole with port 443. "example.com:" does split, and its empty port is an
  // error.
  if (colon == std::string_view::npos || colon == 0 || text.substr(0, colon).find(':') != std::string_view::npos) {
    return ServerHostPort{std::string(text), kDefaultServerPort};
  }
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return base::fail(error(std::string(kInvalidServerPort)));
  return ServerHostPort{std::string(text.substr(0, colon)), *port};
}

asio::awaitable<ServerAddressResult> resolve_server_address(std::string server, DnsLookup& lookup) {
  auto split = split_server_text(server);
  if (!split) co_return ServerAddressResult(base::fail(std::move(split).error()));
  auto& [host, port] = *split;

  // A literal of either family passes here; the IPv4 filter below applies to looked-up names only.
  if (auto ip = base::parse_ip_address(host)) co_return ServerAddresses{{*ip, port}};

  auto found = co_await lookup.resolve(host, kTypeA);
  if (!found) co_return ServerAddressResult(base::fail(error(std::move(found).error().message)));
  ServerAddresses out;
  for (const auto& ip : *found) {
    if (!ip.is_v4()) continue;
    base::SocketAddress a{ip, port};
    // A linear search drops repeats and keeps the order in which the lookup returned the
    // addresses.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) co_return ServerAddressResult(base::fail(error("no IPv4 address for `" + host + "`")));
  co_return out;
}

asio::awaitable<ServerAddressResult> upstream_addresses(std::string server, ServerAddresses pinned, DnsLookup& lookup) {
  if (!pinned.empty()) co_return pinned;
  auto resolved = co_await resolve_server_address(server, lookup);
  if (!resolved) {
    co_return ServerAddressResult(
        base::fail(error("server address `" + server + "` did not resolve: " + resolved.error().message)));
  }
  if (resolved->empty())
    co_return ServerAddressResult(base::fail(error("server address `" + server + "` did not resolve")));
  co_return resolved;
}

asio::awaitable<BootstrapOutcome> bootstrap_server(std::string id, std::string server, DnsLookup& lookup) {
  auto resolved = co_await resolve_server_address(std::move(server), lookup);
  BootstrapOutcome out;
  if (!resolved) {
    // out.pinned stays empty here, and an empty list is what makes upstream_addresses resolve
    // afresh later.
    out.warning = "warn: upstream `" + id + "` startup DNS lookup failed (" + resolved.error().message +
                  "); falling back to live DNS on demand";
  } else if (resolved->empty()) {
    out.warning =
        "warn: upstream `" + id + "` resolved to no addresses during startup; falling back to live DNS on demand";
  } else {
    out.pinned = std::move(resolved).value();
  }
  co_return out;
}

std::string pinned_line(std::string_view id, const ServerAddresses& addresses) {
  std::string line = "upstream `" + std::string(id) + "` pinned to [";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) line += ", ";
    line += addresses[i].to_string();
  }
  line += "]";
  return line;
}

}  // namespace vorn::dns
