#include "client/direct/direct_policy.hpp"

#include "client/game/game_catalogue.hpp"
#include "client/game/packet_signatures.hpp"

namespace vorn::client::direct {
namespace {

bool in(const asio::ip::address_v4& address, std::uint32_t network, unsigned prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address.to_uint() & mask) == network;
}

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

std::optional<asio::ip::address_v4> ipv4_of(const base::Destination& target) {
  if (const auto* address = target.as_ipv4()) return *address;
  return std::nullopt;
}

}  // namespace

bool is_private(const asio::ip::address_v4& a) {
  return in(a, ip(10, 0, 0, 0), 8) || in(a, ip(100, 64, 0, 0), 10) || in(a, ip(172, 16, 0, 0), 12) ||
         in(a, ip(192, 168, 0, 0), 16);
}

bool is_local(const asio::ip::address_v4& a) {
  return a.to_uint() == 0 || in(a, ip(127, 0, 0, 0), 8) || in(a, ip(169, 254, 0, 0), 16) ||
         in(a, ip(224, 0, 0, 0), 4) || a.to_uint() == 0xFFFFFFFF;
}

bool needs_no_route(const asio::ip::address_v4& a) {
  return in(a, ip(10, 0, 0, 0), 8) || in(a, ip(127, 0, 0, 0), 8) || in(a, ip(172, 16, 0, 0), 12) ||
         in(a, ip(192, 168, 0, 0), 16) || in(a, ip(169, 254, 0, 0), 16) || in(a, ip(224, 0, 0, 0), 4) ||
         a.to_uint() == 0xFFFFFFFF;
}

bool is_safe_direct_destination(const asio::ip::address_v4& a, std::uint16_t port) {
  if (a.to_uint() == 0 || in(a, ip(127, 0, 0, 0), 8) || in(a, ip(169, 254, 0, 0), 16) || in(a, ip(224, 0, 0, 0), 4) ||
      a.to_uint() == 0xFFFFFFFF || a.to_uint() == ip(10, 7, 0, 255))
    return false;
  return !game::is_local_discovery_port(port);
}

bool admits_direct_udp(const base::Destination& target, std::uint16_t port, base::ByteSpan payload, bool pinned,
                       bool first_had_signature) {
  const auto address = ipv4_of(target);
  const std::string* name = target.as_domain();
  if (address && is_private_or_local(*address)) return true;
  if (game::is_valve_port(port) &&
      ((address && game::is_valve_network(*address)) || (name && game::is_steam_name(*name))))
    return true;
  if (game::is_game_port(port) && (name || (address && !is_private_or_local(*address)))) return true;
  if (pinned && ((address && !is_private_or_local(*address)) || (name && !game::is_local_name(*name)))) return true;
  if (name && game::is_marathon_cloud_name(*name, port)) return true;
  return first_had_signature || game::is_game_payload_signature(payload);
}

const char* direct_drop_kind(const base::Destination& target) {
  const auto address = ipv4_of(target);
  return address && is_private_or_local(*address) ? "private/local target" : "target";
}

}  // namespace vorn::client::direct
