// The game traffic policy: decide over its reasons and exclusions, the packet
// signatures, the QUIC and realtime tests, the de-duplicated decision line and
// the PlayLift-unavailable count as the status report sees it.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include "client/config/config_load.hpp"
#include "client/config/config_validate.hpp"
#include "client/control/control_server.hpp"
#include "client/startup/effective_config.hpp"
#include "client/game/game_catalogue.hpp"
#include "client/game/game_policy.hpp"
#include "client/game/packet_signatures.hpp"

namespace vorn::client::game {

void PrintTo(const GamePolicyDecision& d, std::ostream* os) {
  *os << to_string(d.decision) << "/" << to_string(d.reason);
}

namespace {

using asio::ip::make_address_v4;
using asio::ip::make_address_v6;
using namespace std::chrono_literals;

base::Destination v4(const char* text) { return base::Destination::ipv4(make_address_v4(text)); }
base::Destination v6(const char* text) { return base::Destination::ipv6(make_address_v6(text)); }
base::Destination name(const char* text) { return base::Destination::domain(text); }

GamePolicySettings settings_with(std::vector<std::string> names, bool realtime = false) {
  GamePolicySettings s;
  s.playlift_process_names = std::move(names);
  s.native_udp_game_realtime_enabled = realtime;
  return s;
}

// Captured output; the sink may be called from several threads.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

GamePolicy make_policy(GamePolicySettings s, Lines* out = nullptr, const base::Clock& clock = base::system_clock()) {
  return GamePolicy(std::move(s), std::make_shared<std::atomic<std::uint64_t>>(0), clock,
                    out ? out->sink() : LineSink([](std::string_view) {}));
}

constexpr auto kProfile = GamePolicyDecision{GameDecision::NativeUdp, GameReason::MarathonProfileNativeUdp};
constexpr auto kQos = GamePolicyDecision{GameDecision::NativeUdp, GameReason::MarathonQosNativeUdp};
constexpr auto kValve = GamePolicyDecision{GameDecision::NativeUdp, GameReason::ValveRelayNativeUdp};
constexpr auto kFallback = GamePolicyDecision{GameDecision::NativeUdp, GameReason::MarathonNativeUdpFallback};

struct DecideCase {
  const char* what;
  std::optional<std::string_view> process;
  base::Destination target;
  std::uint16_t port;
  std::optional<GamePolicyDecision> expected;
};

TEST(GamePolicyDecide, MarathonProfileTable) {
  // The profile switches on by a Marathon executable in the PlayLift set, in any case.
  auto policy = make_policy(settings_with({"marathon.exe", "othergame.exe"}));
  ASSERT_TRUE(policy.is_marathon_profile_active());
  const std::string_view marathon = "MarathonEAC.exe";
  const std::string_view other = "othergame.exe";
  const DecideCase cases[] = {
      {"realtime server, any process", std::nullopt, v4("35.217.1.1"), 50002, kProfile},
      {"second realtime network, last port", other, v4("104.29.200.9"), 50004, kProfile},
      {"realtime network below its ports", other, v4("35.217.1.1"), 50000, std::nullopt},
      {"realtime network past its ports, Marathon process", marathon, v4("35.217.1.1"), 50005, kFallback},
      {"realtime network past its ports, other process", other, v4("35.217.1.1"), 50005, std::nullopt},
      {"realtime network past its ports, unknown process", std::nullopt, v4("35.217.1.1"), 50005, std::nullopt},
      {"Valve relay", std::nullopt, v4("155.133.10.1"), 27015, kValve},
      {"Valve relay, range ends", other, v4("205.196.6.77"), 27200, kValve},
      {"Valve relay, range start", other, v4("162.254.199.1"), 27000, kValve},
      {"Valve relay on 443, other process", other, v4("155.133.10.1"), 443, std::nullopt},
      {"Valve relay on 443, Marathon process", marathon, v4("155.133.10.1"), 443, std::nullopt},
      {"Valve network off its ports, Marathon process", marathon, v4("155.133.10.1"), 4000, kFallback},
      {"Steam name", other, name("cm2-ord1.steamserver.net"), 27017, kValve},
      {"Steam name, upper case and root dot", other, name("STEAMPOWERED.COM."), 27000, kValve},
      {"look-alike of a Steam name", marathon, name("notsteampowered.com"), 27015, kFallback},
      {"public address on a Valve port, other process", other, v4("203.0.113.5"), 27015, std::nullopt},
      {"QoS probe name", other, name("qos-euw1.bungie.net"), 3075, kQos},
      {"game server name", std::nullopt, name("GS-7781.Bungie.Net"), 31999, kQos},
      {"game server name on the probe port", other, name("gs-1.bungie.net"), 3075, std::nullopt},
      {"probe name on a game server port", other, name("qos-1.bungie.net"), 30000, std::nullopt},
      {"IPv6 on a Valve port", marathon, v6("2001:db8::1"), 27015, std::nullopt},
      {"IPv6 otherwise", marathon, v6("2001:db8::1"), 50001, std::nullopt},
      {"Marathon process, ordinary public name", marathon, name("peer.example.net"), 7777, kFallback},
      {"Marathon process, port 1024", marathon, v4("198.51.100.7"), 1024, kFallback},
      {"Marathon process, port 1023", marathon, v4("198.51.100.7"), 1023, std::nullopt},
      {"Marathon process, SSDP", marathon, v4("198.51.100.7"), 1900, std::nullopt},
      {"Marathon process, mDNS", marathon, v4("198.51.100.7"), 5353, std::nullopt},
      {"Marathon process, private address", marathon, v4("192.168.1.1"), 7777, std::nullopt},
      {"Marathon process, shared address space", marathon, v4("100.64.0.9"), 7777, std::nullopt},
      {"Marathon process, fake address", marathon, v4("198.19.255.254"), 7777, std::nullopt},
      {"Marathon process, multicast", marathon, v4("239.255.255.250"), 7777, std::nullopt},
      {"Marathon process, broadcast", marathon, v4("255.255.255.255"), 7777, std::nullopt},
      {"Marathon process, unspecified", marathon, v4("0.0.0.0"), 7777, std::nullopt},
      {"Marathon process, link-local", marathon, v4("169.254.3.3"), 7777, std::nullopt},
      {"Marathon process, .lan name", marathon, name("nas.lan"), 7777, std::nullopt},
      {"Marathon process, .local name with root dot", marathon, name("printer.LOCAL."), 7777, std::nullopt},
      {"Marathon process, .home name", marathon, name("router.home"), 7777, std::nullopt},
      {"Marathon process, name merely ending in home", marathon, name("myhome"), 7777, kFallback},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.decide(c.process, c.target, c.port), c.expected) << c.what;
}

TEST(GamePolicyDecide, NoMarathonExecutableMeansNoDecision) {
  for (const auto& names : {std::vector<std::string>{}, std::vector<std::string>{"othergame.exe"}}) {
    auto policy = make_policy(settings_with(names, true));
    EXPECT_FALSE(policy.is_marathon_profile_active());
    EXPECT_EQ(policy.decide("marathon.exe", v4("35.217.1.1"), 50001), std::nullopt);
    EXPECT_EQ(policy.decide("marathon.exe", v4("155.133.10.1"), 27015), std::nullopt);
    EXPECT_EQ(policy.decide("marathon.exe", v4("198.51.100.7"), 7777), std::nullopt);
  }
}

TEST(GamePolicyPredicates, GameTargets) {
  auto realtime = make_policy(settings_with({"marathon-win64-shipping.exe"}, true));
  auto plain = make_policy(settings_with({"marathon-win64-shipping.exe"}, false));

  // The Marathon realtime test needs the realtime switch as well as the profile.
  EXPECT_TRUE(realtime.is_marathon_realtime_target(v4("35.217.1.1"), 50001));
  EXPECT_FALSE(plain.is_marathon_realtime_target(v4("35.217.1.1"), 50001));
  EXPECT_FALSE(realtime.is_marathon_realtime_target(v4("35.217.1.1"), 443));
  EXPECT_TRUE(realtime.is_marathon_realtime_target(name("qos-1.bungie.net"), 3075));
  EXPECT_FALSE(realtime.is_marathon_realtime_target(name("qos-1.bungie.net."), 3074));
  EXPECT_FALSE(make_policy(settings_with({}, true)).is_marathon_realtime_target(v4("35.217.1.1"), 50001));

  struct Case {
    base::Destination target;
    std::uint16_t port;
    bool expected;
  };
  const Case valve_or_epic[] = {
      {v4("155.133.10.1"), 27015, true},
      {v4("155.133.10.1"), 26999, false},
      {v4("155.134.10.1"), 27015, false},
      {name("api.steampowered.com"), 27201, false},
      {name("media.steampowered.com"), 27036, true},
      {name("ol.epicgames.com"), 7777, true},
      {name("eos.epicgames.dev"), 15050, true},
      {name("ol.epicgames.com"), 443, false},
      {v6("2001:db8::1"), 27015, false},
  };
  for (const auto& c : valve_or_epic) {
    EXPECT_EQ(is_valve_or_epic_game_target(c.target, c.port), c.expected) << base::format_destination(c.target, c.port);
    EXPECT_EQ(plain.is_game_target("browser.exe", c.target, c.port), c.expected);
  }
  // An opted-in process makes any target a game target, compared without case.
  EXPECT_TRUE(plain.is_game_target("Marathon-Win64-Shipping.exe", v4("203.0.113.4"), 53));
  EXPECT_FALSE(plain.is_game_target(std::nullopt, v4("203.0.113.4"), 53));
  EXPECT_FALSE(plain.is_game_target("", v4("203.0.113.4"), 53));
}

TEST(GameCatalogue, PortSetsAtTheirEdges) {
  for (std::uint16_t port : {3074, 4950, 4955, 6672, 6673, 7777, 7784, 7790, 15000, 15050, 27000, 27200})
    EXPECT_TRUE(is_game_port(port)) << port;
  for (std::uint16_t port : {3073, 3075, 4951, 6674, 7776, 7785, 7789, 14999, 15051, 26999, 27201})
    EXPECT_FALSE(is_game_port(port)) << port;
  for (std::uint16_t port : {137, 139, 1900, 3702, 5353, 5355, 27036})
    EXPECT_TRUE(is_local_discovery_port(port)) << port;
  for (std::uint16_t port : {136, 140, 5354, 27035, 27037}) EXPECT_FALSE(is_local_discovery_port(port)) << port;
  EXPECT_TRUE(is_realtime_media_port(65535, true));
  EXPECT_FALSE(is_realtime_media_port(49999, true));
  EXPECT_TRUE(is_non_public_ipv4(make_address_v4("198.18.0.1")));
  EXPECT_FALSE(is_non_public_ipv4(make_address_v4("198.20.0.1")));
  EXPECT_TRUE(is_non_public_ipv4(make_address_v4("10.7.0.255")));
  EXPECT_FALSE(is_non_public_ipv4(make_address_v4("100.128.0.1")));
  EXPECT_FALSE(is_non_public_ipv4(make_address_v4("172.32.0.1")));
}

// Header bytes of the recognised formats, with one byte changed per near miss.
base::Bytes stun_binding(std::uint16_t length = 0, std::size_t size = 20) {
  base::Bytes b{0x00, 0x01, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x21, 0x12,
                0xA4, 0x42};
  b.resize(size, 0x5a);
  return b;
}
base::Bytes with(base::Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}
constexpr std::array<std::uint8_t, 16> kMagic{0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                              0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
base::Bytes raknet(std::uint8_t id, std::size_t magic_at, std::size_t size) {
  base::Bytes b(size, 0);
  b[0] = id;
  std::copy(kMagic.begin(), kMagic.end(), b.begin() + static_cast<std::ptrdiff_t>(magic_at));
  return b;
}
base::Bytes discord_discovery(std::size_t size = 74, std::uint8_t type = 1) {
  base::Bytes b(size, 0);
  b[1] = type;
  b[3] = 0x46;
  return b;
}
base::Bytes quic_initial() {
  base::Bytes b{0xC3, 0x00, 0x00, 0x00, 0x01, 0x08};
  b.resize(1200, 0);
  return b;
}

TEST(PacketSignatures, RecognisersAndNearMisses) {
  using Recogniser = bool (*)(base::ByteSpan);
  struct Case {
    const char* what;
    Recogniser recognise;
    base::Bytes payload;
    bool expected;
  };
  const Case cases[] = {
      {"STUN binding request", is_stun, stun_binding(), true},
      {"STUN with attributes", is_stun, stun_binding(8, 28), true},
      {"STUN length past the payload", is_stun, stun_binding(12, 28), false},
      {"STUN length not a multiple of 4", is_stun, stun_binding(6, 28), false},
      {"STUN type with a top bit set", is_stun, with(stun_binding(), 0, 0x40), false},
      {"STUN wrong cookie", is_stun, with(stun_binding(), 7, 0x43), false},
      {"STUN header cut short", is_stun, stun_binding(0, 19), false},
      {"DTLS 1.2 handshake", is_dtls, {22, 0xFE, 0xFD}, true},
      {"DTLS 1.0 application data", is_dtls, {23, 0xFE, 0xFF, 0x00}, true},
      {"DTLS change cipher spec", is_dtls, {20, 0xFE, 0xFD}, true},
      {"content type 24", is_dtls, {24, 0xFE, 0xFD}, false},
      {"TLS, not DTLS", is_dtls, {22, 0x03, 0x03}, false},
      {"DTLS unknown minor", is_dtls, {22, 0xFE, 0xFE}, false},
      {"two bytes", is_dtls, {22, 0xFE}, false},
      {"Discord discovery request", is_discord_ip_discovery, discord_discovery(), true},
      {"Discord discovery response", is_discord_ip_discovery, discord_discovery(74, 2), true},
      {"Discord discovery type 3", is_discord_ip_discovery, discord_discovery(74, 3), false},
      {"Discord discovery one byte short", is_discord_ip_discovery, discord_discovery(73), false},
      {"Discord discovery wrong length", is_discord_ip_discovery, with(discord_discovery(), 3, 0x47), false},
      {"RakNet open connection request", is_raknet_offline, raknet(0x05, 1, 17), true},
      {"RakNet open connection reply", is_raknet_offline, raknet(0x08, 1, 40), true},
      {"RakNet unconnected ping", is_raknet_offline, raknet(0x01, 9, 25), true},
      {"RakNet unconnected pong", is_raknet_offline, raknet(0x02, 9, 60), true},
      {"RakNet ping with the magic misplaced", is_raknet_offline, raknet(0x01, 1, 33), false},
      {"RakNet id 9", is_raknet_offline, raknet(0x09, 1, 17), false},
      {"RakNet magic corrupted", is_raknet_offline, with(raknet(0x05, 1, 17), 16, 0x79), false},
      {"Valve A2S_INFO", is_valve_connectionless_query, {0xFF, 0xFF, 0xFF, 0xFF, 'T', 'S'}, true},
      {"Valve challenge", is_valve_connectionless_query, {0xFF, 0xFF, 0xFF, 0xFF, 'W'}, true},
      {"Valve unknown kind", is_valve_connectionless_query, {0xFF, 0xFF, 0xFF, 0xFF, 'X'}, false},
      {"Valve header only", is_valve_connectionless_query, {0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"Valve split packet header", is_valve_connectionless_query, {0xFE, 0xFF, 0xFF, 0xFF, 'T'}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.recognise(c.payload), c.expected) << c.what;
  for (auto recognise : {is_stun, is_dtls, is_discord_ip_discovery, is_raknet_offline, is_valve_connectionless_query})
    EXPECT_FALSE(recognise(base::ByteSpan{}));
}

TEST(GamePolicyQuic, BlocksGenericUdp443Only) {
  GamePolicySettings s;
  s.block_udp_443_quic = true;
  auto policy = make_policy(s);
  const auto quic = quic_initial();
  const auto stun = stun_binding();
  const base::Bytes dtls{22, 0xFE, 0xFD, 0, 0};
  const base::Bytes tiny{0xC3, 0x00};

  EXPECT_TRUE(policy.is_quic_to_block(v4("198.51.100.7"), 443, quic));
  EXPECT_TRUE(policy.is_quic_to_block(name("www.example.com"), 443, quic));
  EXPECT_TRUE(policy.is_quic_to_block(v4("198.51.100.7"), 443, tiny));
  EXPECT_TRUE(policy.is_quic_to_block(v4("198.51.100.7"), 443, base::ByteSpan{}));
  EXPECT_FALSE(policy.is_quic_to_block(v4("198.51.100.7"), 443, stun));
  EXPECT_FALSE(policy.is_quic_to_block(v4("198.51.100.7"), 443, dtls));
  EXPECT_FALSE(policy.is_quic_to_block(name("gateway.Discord.gg."), 443, quic));
  EXPECT_FALSE(policy.is_quic_to_block(name("sub.discord.media"), 443, tiny));
  EXPECT_FALSE(policy.is_quic_to_block(v4("198.51.100.7"), 8443, quic));
  EXPECT_FALSE(make_policy(GamePolicySettings{}).is_quic_to_block(v4("198.51.100.7"), 443, quic));
}

TEST(GamePolicyRealtime, MediaPortsNamesAndPayloads) {
  auto plain = make_policy(settings_with({}, false));
  auto realtime = make_policy(settings_with({}, true));
  const base::Bytes none;
  const base::Bytes dtls{23, 0xFE, 0xFD};
  for (std::uint16_t port : {3478, 3481, 5349, 8443, 2053, 2083, 19294, 19344})
    EXPECT_TRUE(plain.is_realtime_media(v4("198.51.100.7"), port, none)) << port;
  for (std::uint16_t port : {3477, 3482, 19293, 19345, 50000, 443})
    EXPECT_FALSE(plain.is_realtime_media(v4("198.51.100.7"), port, none)) << port;
  EXPECT_TRUE(plain.is_realtime_media(name("c-fra05.discord.media"), 50010, none));
  EXPECT_TRUE(plain.is_realtime_media(name("discordapp.net"), 9, none));
  EXPECT_FALSE(plain.is_realtime_media(name("xdiscord.gg"), 50010, none));
  EXPECT_TRUE(plain.is_realtime_media(v4("198.51.100.7"), 9999, stun_binding()));
  EXPECT_TRUE(plain.is_realtime_media(v4("198.51.100.7"), 443, dtls));
  EXPECT_FALSE(plain.is_realtime_media(v4("198.51.100.7"), 9999, dtls));
  EXPECT_TRUE(plain.is_realtime_media(v4("198.51.100.7"), 9999, discord_discovery()));
  EXPECT_FALSE(plain.is_realtime_media(v4("155.133.10.1"), 27015, none));
  EXPECT_TRUE(realtime.is_realtime_media(v4("155.133.10.1"), 27015, none));
}

TEST(GamePolicyFlows, FlagsAndIdleTimeouts) {
  auto s = settings_with({"marathon.exe"}, false);
  s.game_realtime_udp_over_tunnel = true;
  auto over_tunnel = make_policy(s);

  auto f = over_tunnel.classify_flow("marathon.exe", v4("35.217.1.1"), 50001, {});
  EXPECT_TRUE(f.pinned && f.game_target && f.native_udp_decided() && f.realtime_over_tunnel && f.realtime);
  EXPECT_EQ(f.idle_timeout(), 240s);

  // A NATIVE_UDP decision alone (any process) is enough for realtime-over-tunnel.
  f = over_tunnel.classify_flow("browser.exe", v4("35.217.1.1"), 50001, {});
  EXPECT_TRUE(!f.pinned && f.native_udp_decided() && f.realtime_over_tunnel);

  f = over_tunnel.classify_flow("browser.exe", v4("198.51.100.7"), 9999, {});
  EXPECT_FALSE(f.pinned || f.game_target || f.decision || f.realtime_over_tunnel || f.realtime);
  EXPECT_EQ(f.idle_timeout(), 180s);

  // Voice: a Discord process is realtime, with nothing else set.
  auto plain = make_policy(settings_with({}, false));
  f = plain.classify_flow("Discord.exe", v4("198.51.100.7"), 9999, {});
  EXPECT_TRUE(f.discord_process && f.realtime && !f.game_target && !f.realtime_over_tunnel);
  EXPECT_FALSE(plain.classify_flow("discord", v4("198.51.100.7"), 9999, {}).discord_process);

  // A game target is realtime only while realtime game UDP may use native UDP.
  EXPECT_FALSE(plain.classify_flow(std::nullopt, name("ol.epicgames.com"), 7777, {}).realtime);
  auto realtime = make_policy(settings_with({}, true));
  f = realtime.classify_flow(std::nullopt, name("ol.epicgames.com"), 7777, {});
  EXPECT_TRUE(f.game_target && f.realtime && !f.realtime_over_tunnel);
}

TEST(GamePolicyLog, DecisionLineIsWrittenOncePerTenSecondsPerKey) {
  base::ManualClock clock;
  Lines out;
  auto policy = make_policy(settings_with({"marathon.exe"}, true), &out, clock);
  const auto target = v4("35.217.1.1");

  policy.log_decision("marathon.exe", target, 50002, kProfile);
  policy.log_decision("marathon.exe", target, 50002, kProfile);
  clock.advance(9999ms);
  policy.log_decision("marathon.exe", target, 50002, kProfile);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "game_policy app=marathon.exe target=35.217.1.1:50002 decision=NATIVE_UDP "
            "reason=marathon_profile_native_udp policy_version=playlift_reliable_udp_proxy_v22 "
            "build_id=2026-06-11-raknet-direct-v39 native_udp_game_realtime_enabled=true");

  // Each part of the key makes its own line.
  policy.log_decision(std::nullopt, target, 50002, kProfile);
  policy.log_decision("marathon.exe", target, 50003, kProfile);
  policy.log_decision("marathon.exe", target, 50002, {GameDecision::Drop, GameReason::NativeUdpDisabled});
  policy.log_decision("marathon.exe", target, 50002, {GameDecision::NativeUdp, GameReason::ValveRelayNativeUdp});
  EXPECT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(out.lines[1].rfind("game_policy app=unknown target=35.217.1.1:50002 decision=NATIVE_UDP ", 0), 0u);
  EXPECT_NE(out.lines[3].find(" decision=DROP reason=native_udp_disabled "), std::string::npos);

  clock.advance(1ms);  // ten whole seconds since the first line
  policy.log_decision("marathon.exe", target, 50002, kProfile);
  ASSERT_EQ(out.lines.size(), 6u);
  EXPECT_EQ(out.lines[5], out.lines[0]);
  clock.advance(5s);
  policy.log_decision("marathon.exe", target, 50002, kProfile);
  EXPECT_EQ(out.lines.size(), 6u);
}

TEST(GamePolicyLog, ConcurrentFlowsWithOneKeyWriteOneLine) {
  base::ManualClock clock;
  Lines out;
  auto policy = make_policy(settings_with({"marathon.exe"}, true), &out, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&policy, t] {
      for (int i = 0; i < 200; ++i) {
        policy.log_decision("marathon.exe", v4("35.217.1.1"), 50002, kProfile);
        policy.log_decision("marathon.exe", v4("35.217.1.1"), static_cast<std::uint16_t>(40000 + t), kFallback);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(out.lines.size(), 5u);
}

TEST(GamePolicyLog, TargetsAreWrittenAsOneSafeLine) {
  Lines out;
  auto policy = make_policy(settings_with({}, false), &out);
  policy.log_decision("game.exe", v6("2001:db8::1"), 3074, {GameDecision::Drop, GameReason::RouteBlock});
  policy.log_decision("game.exe", name("evil\nroute x -> direct"), 3074, {GameDecision::Drop, GameReason::RouteBlock});
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(
      out.lines[0].rfind("game_policy app=game.exe target=[2001:db8::1]:3074 decision=DROP reason=route_block ", 0),
      0u);
  EXPECT_NE(out.lines[0].find("native_udp_game_realtime_enabled=false"), std::string::npos);
  EXPECT_NE(out.lines[1].find(" target=evil\\x0aroute x -> direct:3074 "), std::string::npos);
  EXPECT_EQ(out.lines[1].find('\n'), std::string::npos);
}

TEST(GamePolicyLog, ForgottenKeysAreOnlyThoseWithNoEffect) {
  base::ManualClock clock;
  Lines out;
  auto policy = make_policy(settings_with({}, false), &out, clock);
  const GamePolicyDecision drop{GameDecision::Drop, GameReason::DirectEgressUnavailable};
  for (std::uint16_t port = 1; port <= 4094; ++port) policy.log_decision("game.exe", v4("198.51.100.7"), port, drop);
  clock.advance(10s);
  policy.log_decision("game.exe", v4("203.0.113.1"), 7777, drop);
  EXPECT_EQ(policy.decision_log_size(), 4095u);
  policy.log_decision("game.exe", v4("203.0.113.2"), 7777, drop);  // the map's growth triggers a sweep
  EXPECT_EQ(policy.decision_log_size(), 2u);

  const auto before = out.lines.size();
  policy.log_decision("game.exe", v4("203.0.113.1"), 7777, drop);  // still within its quiet period
  EXPECT_EQ(out.lines.size(), before);
  policy.log_decision("game.exe", v4("198.51.100.7"), 1, drop);  // forgotten, and due anyway
  EXPECT_EQ(out.lines.size(), before + 1);
}

ControlState control_state_with(std::shared_ptr<std::atomic<std::uint64_t>> count) {
  auto parsed = parse_config_text(
      "default_upstream = \"a\"\n"
      "[[upstreams]]\nid = \"a\"\nserver = \"a:1\"\nsni = \"s\"\nuuid = \"u-a\"\n");
  auto config = validate_config(std::move(parsed).value(), [](std::string_view) {});
  EXPECT_TRUE(config);
  return ControlState{std::make_shared<const ClientConfig>(std::move(config).value()),
                      std::make_shared<std::atomic<bool>>(true),
                      routing::RouteAction::direct(),
                      nullptr,
                      std::move(count),
                      nullptr};
}

TEST(GamePolicyUnavailable, CountsIntoTheSharedCounterThatTheStatusReportReads) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto state = control_state_with(count);
  Lines out;
  GamePolicy policy(settings_with({"marathon.exe"}, true), count, base::system_clock(), out.sink());
  EXPECT_EQ(build_status_report(state).playlift_warning, std::nullopt);

  policy.playlift_unavailable(v4("35.217.1.1"), 50001, kDetailNativeUdpUnavailable);
  policy.playlift_unavailable(name("qos-1.bungie.net"), 3075, kDetailDirectEgressUnavailable);
  EXPECT_EQ(count->load(), 2u);
  EXPECT_EQ(policy.playlift_unavailable_count(), 2u);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0],
            "PlayLift UDP unavailable for 35.217.1.1:50001; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
            "high ping (native UDP is unavailable)");
  EXPECT_EQ(out.lines[1],
            "PlayLift UDP unavailable for qos-1.bungie.net:3075; legacy UDP_ASSOCIATE fallback is forbidden to "
            "avoid high ping (direct egress unavailable)");
  EXPECT_EQ(build_status_report(state).playlift_warning,
            "PlayLift UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.");
}

TEST(GamePolicyUnavailable, LegacyAssociationIsRefusedForGameUdp) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  Lines out;
  GamePolicy policy(settings_with({"marathon.exe"}, true), count, base::system_clock(), out.sink());

  policy.refuse_legacy_udp_associate("marathon.exe", v4("35.217.1.1"), 50001);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0],
            "game_policy app=marathon.exe target=35.217.1.1:50001 decision=DROP reason=legacy_forbidden "
            "policy_version=playlift_reliable_udp_proxy_v22 build_id=2026-06-11-raknet-direct-v39 "
            "native_udp_game_realtime_enabled=true");
  EXPECT_EQ(out.lines[1],
            "PlayLift UDP unavailable for 35.217.1.1:50001; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
            "high ping (Marathon realtime UDP must not use legacy UDP_ASSOCIATE)");
  EXPECT_EQ(count->load(), 1u);

  // Other game traffic gets its own line and leaves the count alone.
  policy.refuse_legacy_udp_associate("marathon.exe", v4("155.133.10.1"), 27015);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[2],
            "tun-udp: drop game UDP target 155.133.10.1:27015; legacy UDP_ASSOCIATE is disabled for game traffic");
  EXPECT_EQ(count->load(), 1u);
}

TEST(GamePolicyConfig, ReadFromTheConfigurationFile) {
  auto parsed = parse_config_text(
      "default_upstream = \"a\"\n"
      "block_udp_443_quic = true\nnative_udp_enabled = true\n"
      "native_udp_game_realtime_enabled = true\ngame_realtime_udp_over_tunnel = true\n"
      "game_services_direct_by_default = false\nplaylift_requires_explicit_opt_in = false\n"
      "playlift_process_names = [\"MarathonEAC.EXE\", \"Other.exe\"]\n"
      "[[upstreams]]\nid = \"a\"\nserver = \"a:1\"\nsni = \"s\"\nuuid = \"u-a\"\n");
  ASSERT_TRUE(parsed);
  const auto s = GamePolicySettings::from_config(*parsed);
  EXPECT_EQ(s.playlift_process_names, (std::vector<std::string>{"marathoneac.exe", "other.exe"}));
  EXPECT_TRUE(s.block_udp_443_quic && s.native_udp_enabled && s.native_udp_game_realtime_enabled &&
              s.game_realtime_udp_over_tunnel);
  EXPECT_FALSE(s.game_services_direct_by_default || s.playlift_requires_explicit_opt_in);
  auto policy = make_policy(s);
  EXPECT_TRUE(policy.is_marathon_profile_active());
  EXPECT_TRUE(policy.is_playlift_process("other.EXE"));
}

}  // namespace
}  // namespace vorn::client::game
