/*
 * Sorts IPv4 addresses by scope and decides which UDP datagrams may leave directly. The address
 * tests check fixed scope sets, while admits_direct_udp joins them with the game catalogue's port,
 * network and name tests. Each step there can only admit, and the payload signature has the last
 * word.
 */
#include "client/egress/direct_policy.hpp"

#include "base/ipv4_scope.hpp"
#include "client/game/game_catalogue.hpp"
#include "client/game/packet_signatures.hpp"

namespace vorn::client::egress {
namespace {

using base::Ipv4Scope;
using base::Ipv4Scopes;

constexpr Ipv4Scopes kPrivate{Ipv4Scope::Private, Ipv4Scope::Shared};
constexpr Ipv4Scopes kLocal{Ipv4Scope::Unspecified, Ipv4Scope::Loopback, Ipv4Scope::LinkLocal, Ipv4Scope::Multicast,
                            Ipv4Scope::Broadcast};
// Shared addresses are in kPrivate but not here, so such an address is private and still needs a
// route.
constexpr Ipv4Scopes kOnLink{Ipv4Scope::Private, Ipv4Scope::Loopback, Ipv4Scope::LinkLocal, Ipv4Scope::Multicast,
                             Ipv4Scope::Broadcast};
constexpr Ipv4Scopes kNeverSent = kLocal | Ipv4Scopes{Ipv4Scope::AdapterBroadcast};

std::optional<asio::ip::address_v4> ipv4_of(const base::Destination& target) {
  if (const auto* address = target.as_ipv4()) return *address;
  return std::nullopt;
}

}  // namespace

bool is_private(const asio::ip::address_v4& a) { return base::in_scopes(a, kPrivate); }

bool is_local(const asio::ip::address_v4& a) { return base::in_scopes(a, kLocal); }

bool needs_no_route(const asio::ip::address_v4& a) { return base::in_scopes(a, kOnLink); }

bool is_safe_direct_destination(const asio::ip::address_v4& a, std::uint16_t port) {
  if (base::in_scopes(a, kNeverSent)) return false;
  return !game::is_local_discovery_port(port);
}

bool admits_direct_udp(const base::Destination& target, std::uint16_t port, base::ByteSpan payload, bool pinned,
                       bool first_had_signature) {
  // A target that is neither IPv4 nor a name leaves both empty, so only the signature tests at the
  // end can admit it.
  const auto address = ipv4_of(target);
  const std::string* name = target.as_domain();
  if (address && is_private_or_local(*address)) return true;
  if (game::is_valve_port(port) &&
      ((address && game::is_valve_network(*address)) || (name && game::is_steam_name(*name))))
    return true;
  if (game::is_game_port(port) && (name || (address && !is_private_or_local(*address)))) return true;
  if (pinned && ((address && !is_private_or_local(*address)) || (name && !game::is_local_name(*name)))) return true;
  if (name && game::is_marathon_cloud_name(*name, port)) return true;
  // The flag lets a flow's later datagrams through when their own payload carries no signature.
  return first_had_signature || game::is_game_payload_signature(payload);
}

const char* direct_drop_kind(const base::Destination& target) {
  const auto address = ipv4_of(target);
  return address && is_private_or_local(*address) ? "private/local target" : "target";
}

}  // namespace vorn::client::egress
