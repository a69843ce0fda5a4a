/*
 * Answers yes-or-no questions about addresses, ports, names and executables from constant tables,
 * keeping no state. Name tests share one chain: trailing dots are trimmed, then the end of the
 * name is compared with a lowercase table entry, ignoring ASCII case. Address tests scan a short
 * network list or check a scope set. Table strings must stay lowercase, because only the caller's
 * side is folded.
 */
#include "client/game/game_catalogue.hpp"

#include <array>

#include "base/ipv4_scope.hpp"
#include "client/game/port_ranges.hpp"

namespace vorn::client::game {
namespace {

using asio::ip::address_v4;

using base::ipv4;
using base::Ipv4Network;
using base::Ipv4Scope;

template <std::size_t N>
bool in_any(const std::array<Ipv4Network, N>& nets, const address_v4& address) {
  for (const auto& net : nets)
    if (net.contains(address)) return true;
  return false;
}

// --- Marathon ---------------------------------------------------------------
constexpr std::array<std::string_view, 3> kMarathonExecutables{"marathon-win64-shipping.exe", "marathoneac.exe",
                                                               "marathon.exe"};
constexpr std::array<Ipv4Network, 2> kMarathonRealtimeNets{{{ipv4(35, 217, 0, 0), 16}, {ipv4(104, 29, 0, 0), 16}}};
// The studio's own zone; its hosting names its quality-of-service probes
// "qos-..." (port 3075) and its game servers "gs-..." (30000..31999).
constexpr std::string_view kMarathonCloudSuffix = "bungie.net";
constexpr std::string_view kMarathonQosPrefix = "qos-";
// Both prefixes are matched against the first label alone, so "gs-1.eu.bungie.net" qualifies and
// "eu.gs-1.bungie.net" does not.
constexpr std::string_view kMarathonGameServerPrefix = "gs-";

// --- Valve / Steam: relay and game-coordinator networks (AS32590) -----------
constexpr std::array<Ipv4Network, 7> kValveNets{{{ipv4(155, 133, 0, 0), 16},
                                                 {ipv4(162, 254, 192, 0), 21},
                                                 {ipv4(185, 25, 180, 0), 22},
                                                 {ipv4(103, 10, 124, 0), 23},
                                                 {ipv4(146, 66, 152, 0), 21},
                                                 {ipv4(45, 121, 184, 0), 22},
                                                 {ipv4(205, 196, 6, 0), 24}}};
// Store, community, content delivery, connection managers and the company site.
constexpr std::array<std::string_view, 6> kSteamSuffixes{"steampowered.com", "steamcommunity.com", "steamcontent.com",
                                                         "steamserver.net",  "steamstatic.com",    "valvesoftware.com"};

// --- Epic Games: the launcher and its online services ------------------------
constexpr std::array<std::string_view, 2> kEpicSuffixes{"epicgames.com", "epicgames.dev"};

// --- Discord: client, voice media, invites, CDN, status and short links ------
constexpr std::array<std::string_view, 16> kDiscordSuffixes{
    "discord.com",    "discord.gg",        "discord.media", "discordapp.com", "discordapp.net", "discord.co",
    "discord.app",    "discord.dev",       "discord.new",   "discord.gift",   "discord.gifts",  "discord.store",
    "discordcdn.com", "discordstatus.com", "dis.gd",        "discord.design"};

// --- Ports ------------------------------------------------------------------
constexpr std::array<PortRange, 8> kGamePorts{{{3074, 3074},
                                               {4950, 4950},
                                               {4955, 4955},
                                               {6672, 6673},
                                               {7777, 7784},
                                               {7790, 7790},
                                               {15000, 15050},
                                               {27000, 27200}}};
// STUN/TURN, TURN over TLS/DTLS alternatives and the WebRTC media range.
constexpr std::array<PortRange, 5> kRealtimeMediaPorts{
    {{3478, 3481}, {5349, 5349}, {8443, 8443}, {2053, 2053}, {2083, 2083}}};
// is_realtime_media_port checks this range separately from the array above; both ends are
// included.
constexpr PortRange kRealtimeMediaRange{19294, 19344};
// NetBIOS, SSDP, WS-Discovery, mDNS, LLMNR and Steam's LAN discovery.
constexpr std::array<PortRange, 6> kLocalDiscoveryPorts{
    {{137, 139}, {1900, 1900}, {3702, 3702}, {5353, 5353}, {5355, 5355}, {27036, 27036}}};

// --- Addresses that are never game traffic ------------------------------------
// Private, loopback, link-local, shared, multicast and broadcast addresses,
// the adapter's subnet broadcast and the fake-address range.
constexpr base::Ipv4Scopes kNonPublicScopes{
    Ipv4Scope::Unspecified, Ipv4Scope::Private,          Ipv4Scope::Shared,
    Ipv4Scope::Loopback,    Ipv4Scope::LinkLocal,        Ipv4Scope::Multicast,
    Ipv4Scope::Broadcast,   Ipv4Scope::AdapterBroadcast, Ipv4Scope::Benchmarking};
// The leading dot is part of each ending, so "nas.lan" matches while "wlan" and a bare "lan" do
// not.
constexpr std::array<std::string_view, 3> kLocalNameEndings{".local", ".lan", ".home"};

// Folds A to Z only and ignores the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` ends with `ending` (ending already lowercase), letters compared without case.
bool ends_with_nocase(std::string_view text, std::string_view ending) {
  // Without this check the subtraction below would wrap around for a text shorter than the ending.
  if (text.size() < ending.size()) return false;
  const auto tail = text.substr(text.size() - ending.size());
  for (std::size_t i = 0; i < ending.size(); ++i)
    if (lower(tail[i]) != ending[i]) return false;
  return true;
}

bool equals_nocase(std::string_view a, std::string_view lowercase_b) {
  // With equal sizes the tail is the whole text, so the ending test becomes a full comparison.
  return a.size() == lowercase_b.size() && ends_with_nocase(a, lowercase_b);
}

std::string_view trim_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

template <std::size_t N>
bool under_any(std::string_view name, const std::array<std::string_view, N>& suffixes) {
  for (auto s : suffixes)
    if (matches_domain_suffix(name, s)) return true;
  return false;
}

bool label_starts_with(std::string_view name, std::string_view prefix) {
  // A name without a dot makes find return npos, and substr then yields the whole name as its
  // label.
  const auto label = name.substr(0, name.find('.'));
  return label.size() >= prefix.size() && equals_nocase(label.substr(0, prefix.size()), prefix);
}

}  // namespace

// The byte before the suffix must be a dot, so that a longer word cannot match. For "discord.com"
// (11 characters), "cdn.discord.com" has 15 and index 3 is a dot, so it matches; "notdiscord.com"
// has 14 and index 2 is "t", so it does not. The size test has to come first, as it keeps that
// index from wrapping below zero.
bool matches_domain_suffix(std::string_view name, std::string_view suffix) {
  name = trim_trailing_dots(name);
  if (equals_nocase(name, suffix)) return true;
  return name.size() > suffix.size() && ends_with_nocase(name, suffix) && name[name.size() - suffix.size() - 1] == '.';
}

bool is_marathon_executable(std::string_view process_name) {
  for (auto exe : kMarathonExecutables)
    if (equals_nocase(process_name, exe)) return true;
  return false;
}

// Unlike the Marathon executable test, this one compares case exactly: "discordptb.exe" passes,
// but "Discord.exe" fails unless the caller lowercases it first.
bool is_discord_process(std::string_view lowercased_name) {
  return lowercased_name.size() >= 7 && lowercased_name.starts_with("discord") && lowercased_name.ends_with(".exe");
}

bool is_marathon_realtime_address(const address_v4& address) { return in_any(kMarathonRealtimeNets, address); }
bool is_marathon_realtime_port(std::uint16_t port) { return port >= 50001 && port <= 50004; }

// The prefix and the port must agree: "qos-a.bungie.net" passes on 3075 but not on 30000, and
// "gs-a.bungie.net" the other way round. The bare zone name is refused on every port.
bool is_marathon_cloud_name(std::string_view name, std::uint16_t port) {
  name = trim_trailing_dots(name);
  if (name.size() <= kMarathonCloudSuffix.size() || !matches_domain_suffix(name, kMarathonCloudSuffix)) return false;
  if (port == 3075 && label_starts_with(name, kMarathonQosPrefix)) return true;
  return port >= 30000 && port <= 31999 && label_starts_with(name, kMarathonGameServerPrefix);
}

bool is_valve_network(const address_v4& address) { return in_any(kValveNets, address); }
std::optional<std::pair<address_v4, unsigned>> valve_network_of(const address_v4& address) {
  for (const auto& net : kValveNets)
    if (net.contains(address)) return std::pair{address_v4(net.network), unsigned{net.prefix}};
  return std::nullopt;
}
// kGamePorts holds the same range, so every port accepted here is a game port too. Changing one
// without the other ends that.
bool is_valve_port(std::uint16_t port) { return port >= 27000 && port <= 27200; }
bool is_steam_name(std::string_view name) { return under_any(name, kSteamSuffixes); }
bool is_epic_name(std::string_view name) { return under_any(name, kEpicSuffixes); }
bool is_discord_name(std::string_view name) { return under_any(name, kDiscordSuffixes); }

// Gaps between the ranges count as misses: 7784 and 7790 are game ports, 7785 is not.
bool is_game_port(std::uint16_t port) { return in_any(kGamePorts, port); }

bool is_realtime_media_port(std::uint16_t port, bool discord_name) {
  // High ports count only with the caller's word that the name is Discord's: 50010 passes with the
  // flag and fails without it, while 19302 passes either way.
  if (discord_name && port >= 50000) return true;
  return in_any(kRealtimeMediaPorts, port) || (port >= kRealtimeMediaRange.first && port <= kRealtimeMediaRange.last);
}

// Port 27036 also lies in the Valve range, so it passes both tests. is_safe_direct_destination
// consults this one and turns the port down whatever the address.
bool is_local_discovery_port(std::uint16_t port) { return in_any(kLocalDiscoveryPorts, port); }

bool is_non_public_ipv4(const address_v4& address) { return base::in_scopes(address, kNonPublicScopes); }

// Trimming comes first so that the fully qualified form "nas.lan." is recognised as well. An empty
// name, or one made only of dots, is not local.
bool is_local_name(std::string_view name) {
  name = trim_trailing_dots(name);
  for (auto ending : kLocalNameEndings)
    if (ends_with_nocase(name, ending)) return true;
  return false;
}

}  // namespace vorn::client::game
