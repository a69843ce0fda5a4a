// The built-in, compiled-in catalogues of game, voice and local traffic:
// address ranges, domain suffixes, port sets and executable names, each as a
// pure test. Policy decisions that combine them live in game_policy.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/ip/address_v4.hpp>

namespace vorn::client::game {

// Name tests first drop trailing dots and compare ASCII letters without case:
// the name equals the suffix or ends with "." followed by it.
bool matches_domain_suffix(std::string_view name, std::string_view suffix);

bool is_marathon_executable(std::string_view process_name);  // any case
// lowercased name: starts "discord", ends ".exe"
bool is_discord_process(std::string_view lowercased_name);

// 35.217.0.0/16 and 104.29.0.0/16, with or without the port check.
bool is_marathon_realtime_address(const asio::ip::address_v4& address);
bool is_marathon_realtime_port(std::uint16_t port);
// A name of the Marathon hosting service whose host-label prefix allows this port.
bool is_marathon_cloud_name(std::string_view name, std::uint16_t port);

bool is_valve_network(const asio::ip::address_v4& address);
// The Valve network that holds `address`, as its network address and prefix length.
std::optional<std::pair<asio::ip::address_v4, unsigned>> valve_network_of(const asio::ip::address_v4& address);
bool is_valve_port(std::uint16_t port);  // 27000..27200
bool is_steam_name(std::string_view name);
bool is_epic_name(std::string_view name);
bool is_discord_name(std::string_view name);

bool is_game_port(std::uint16_t port);
// Discord names count every port from 50000 up as well.
bool is_realtime_media_port(std::uint16_t port, bool discord_name);
bool is_local_discovery_port(std::uint16_t port);

// Private, loopback, link-local, shared, multicast and broadcast addresses,
// the adapter's subnet broadcast and the fake-address range: never game traffic.
bool is_non_public_ipv4(const asio::ip::address_v4& address);
// Names ending in ".local", ".lan" or ".home".
bool is_local_name(std::string_view name);

}  // namespace vorn::client::game
