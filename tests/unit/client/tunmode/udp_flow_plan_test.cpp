// How a TUN UDP flow is decided at its first datagram: the order in which the
// local checks, the game policy and the route decision count, and what each
// refusal says.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "client/tunmode/udp_flow_plan.hpp"

namespace vorn::client {
namespace {

using asio::ip::make_address_v4;

struct Case {
  const char* what;
  const char* address;
  std::uint16_t port;
  base::Bytes payload;
  RouteOutcome route;
  std::optional<std::string> process;
  // Settings beyond the defaults.
  std::vector<std::string> playlift;
  bool native = false;
  bool native_realtime = false;
  bool block_quic = false;
  // Expected.
  UdpFlowMode mode;
  const char* upstream;
  const char* line;  // a line that must have been written, or nullptr
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

const base::Bytes kPlain(40, 0x42);
// A STUN binding request: 20 bytes, magic cookie.
const base::Bytes kStun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const base::Bytes kQuic = {0xC3, 0x00, 0x00, 0x00, 0x01, 0x08, 0x01, 0x02};

class Plans : public testing::TestWithParam<Case> {};

TEST_P(Plans, DecideOnceInOrder) {
  const Case& c = GetParam();
  std::vector<std::string> lines;
  auto sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  game::GamePolicySettings settings;
  settings.playlift_process_names = c.playlift;
  settings.native_udp_enabled = c.native;
  settings.native_udp_game_realtime_enabled = c.native_realtime;
  settings.block_udp_443_quic = c.block_quic;
  game::GamePolicy policy(settings, std::make_shared<std::atomic<std::uint64_t>>(0), base::system_clock(), sink);
  ClientConfig config;
  config.default_upstream = "edge";
  ThrottledLog throttled(base::system_clock(), sink);

  const auto address = make_address_v4(c.address);
  UdpFlowFacts facts{{address.to_uint(), c.port}, base::Destination::ipv4(address), c.payload, {}, {}};
  facts.process = [&c] { return c.process; };
  facts.route = [&c](const std::optional<std::string>& process, bool) {
    EXPECT_EQ(process, c.process) << "the route is asked with the program";
    return c.route;
  };
  UdpFlowPlan plan = plan_udp_flow(facts, policy, config, throttled, sink);
  EXPECT_EQ(plan.mode, c.mode) << c.what;
  EXPECT_EQ(plan.upstream, c.upstream) << c.what;
  if (c.line) {
    bool found = false;
    for (const std::string& line : lines) found = found || line.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": no line with \"" << c.line << "\"";
  }
}

const RouteOutcome kDirect = RouteOutcome::direct();
const RouteOutcome kBlock = RouteOutcome::block();
const RouteOutcome kEdge = RouteOutcome::tunnel("edge");
const RouteOutcome kOther = RouteOutcome::tunnel("other");

INSTANTIATE_TEST_SUITE_P(
    UdpFlows, Plans,
    testing::Values(
        Case{"an ordinary target through the tunnel",
             "203.0.113.5",
             5000,
             kPlain,
             kOther,
             {},
             {},
             false,
             false,
             false,
             UdpFlowMode::Association,
             "other",
             nullptr},
        Case{"local discovery never leaves",
             "203.0.113.5",
             5353,
             kPlain,
             kOther,
             {},
             {},
             false,
             false,
             false,
             UdpFlowMode::Dropped,
             "",
             "tun-udp: drop local discovery/broadcast packet to 203.0.113.5:5353"},
        Case{"QUIC to 443 with the block on",
             "203.0.113.5",
             443,
             kQuic,
             kEdge,
             {},
             {},
             false,
             false,
             true,
             UdpFlowMode::Dropped,
             "",
             "tun-udp: drop generic UDP/443 in stable mode"},
        Case{"a block rule",
             "203.0.113.5",
             5000,
             kPlain,
             kBlock,
             {},
             {},
             false,
             false,
             false,
             UdpFlowMode::Dropped,
             "",
             "decision=DROP reason=route_block"},
        Case{"realtime without native UDP: a connection of its own",
             "203.0.113.5",
             3478,
             kStun,
             kEdge,
             {},
             {},
             false,
             false,
             false,
             UdpFlowMode::DedicatedAssociation,
             "edge",
             "tun-udp: realtime target 203.0.113.5:3478 is using VORN UDP_ASSOCIATE (reliable tunnel)"},
        Case{"realtime with native UDP",
             "203.0.113.5",
             3478,
             kStun,
             kEdge,
             {},
             {},
             true,
             false,
             false,
             UdpFlowMode::Native,
             "edge",
             nullptr},
        Case{"a private target is never tunnelled",
             "192.168.1.5",
             5000,
             kPlain,
             kEdge,
             {},
             {},
             false,
             false,
             false,
             UdpFlowMode::Dropped,
             "",
             "direct UDP requested for private/local target 192.168.1.5:5000"},
        // Steam's relays go direct unless PlayLift is set up; with it, the
        // game target needs native UDP for PlayLift.
        Case{"a Valve relay without PlayLift",
             "155.133.5.5",
             27015,
             kPlain,
             kEdge,
             {},
             {},
             false,
             false,
             false,
             UdpFlowMode::DirectGame,
             "",
             nullptr},
        Case{"a Valve relay with PlayLift set up",
             "155.133.5.5",
             27015,
             kPlain,
             kEdge,
             {},
             {"game.exe"},
             false,
             false,
             false,
             UdpFlowMode::Dropped,
             "",
             "(native UDP is disabled for PlayLift)"},
        Case{"direct: a game port leaves directly",
             "203.0.113.5",
             7777,
             kPlain,
             kDirect,
             {},
             {},
             false,
             false,
             false,
             UdpFlowMode::Direct,
             "",
             nullptr},
        Case{"direct: an ordinary public port is not carried",
             "203.0.113.5",
             9999,
             kPlain,
             kDirect,
             {},
             {},
             false,
             false,
             false,
             UdpFlowMode::Dropped,
             "",
             "tun-udp: direct UDP requested for 203.0.113.5:9999 target; dropped because direct UDP egress is not "
             "implemented"},
        Case{"direct: the voice program stays on the default upstream",
             "203.0.113.5",
             9999,
             kPlain,
             kDirect,
             std::string("discord.exe"),
             {},
             true,
             false,
             false,
             UdpFlowMode::Native,
             "edge",
             nullptr}),
    [](const testing::TestParamInfo<Case>& param) { return "Case" + std::to_string(param.index); });

}  // namespace
}  // namespace vorn::client
