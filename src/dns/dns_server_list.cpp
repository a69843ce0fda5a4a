/*
 * Builds the ordered server lists: an optional configured server in front, then a fixed public
 * tail added through append_unique. The order matters to whoever tries the servers one by one.
 */
#include "dns/dns_server_list.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vorn::dns {
namespace {

// make_address throws on bad text, so this is meant for the literals in this file, not for
// configured values.
base::SocketAddress v4_port53(std::string_view ip) { return {asio::ip::make_address(std::string(ip)), 53}; }

void append_unique(ServerList& list, const base::SocketAddress& a) {
  // The earlier entry wins: a configured server that equals one of the tail keeps its first place,
  // and the list is then one shorter.
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

ServerList with_public_tail(ServerList list) {
  for (std::string_view ip : std::array<std::string_view, 3>{"77.88.8.8", "8.8.8.8", "1.1.1.1"})
    append_unique(list, v4_port53(ip));
  return list;
}

// An unparsable setting falls back silently: the list still works.
std::optional<base::SocketAddress> preferred(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::parse_socket_address(*text);
}

}  // namespace

ServerList direct_server_list(const std::optional<std::string>& upstream_direct) {
  auto first = preferred(upstream_direct);
  return with_public_tail({first ? *first : v4_port53("9.9.9.9")});
}

ServerList geo_local_server_list(const std::optional<std::string>& upstream_geo_local) {
  // Without a usable setting nothing stands in for it, and the list is just the three tail
  // entries.
  ServerList list;
  if (auto first = preferred(upstream_geo_local)) list.push_back(*first);
  return with_public_tail(std::move(list));
}

}  // namespace vorn::dns
