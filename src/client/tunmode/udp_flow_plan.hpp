// How a UDP flow of TUN mode leaves, decided once at its first datagram: the
// local-traffic and QUIC checks, the game policy's flags, the route decision
// and the order in which they count. Every refusal says why (the game
// policy's decision lines, PlayLift reports, tun-udp lines).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/destination.hpp"
#include "client/config/client_config.hpp"
#include "client/game/game_policy.hpp"
#include "client/route/route_decision.hpp"
#include "client/tunmode/udp_classify.hpp"
#include "tun/ip_packet.hpp"

namespace vorn::client {

enum class UdpFlowMode {
  Dropped,
  Association,           // a UDP association on a pooled stream
  DedicatedAssociation,  // on a connection of its own (realtime)
  Native,                // the native UDP side channel
  Direct,                // routed direct
  DirectGame,            // a game handshake taken out of the tunnel
};

struct UdpFlowPlan {
  UdpFlowMode mode = UdpFlowMode::Dropped;
  std::string upstream;  // the tunnel modes
  game::GameFlowFlags flags;
  std::optional<std::string> process;
};

struct UdpFlowFacts {
  tun::Ipv4Endpoint destination;  // as the application addressed it
  base::Destination target;       // the name behind a fake address, or the address
  base::ByteSpan first_payload;
  // The owning program, asked only once the cheap checks have passed.
  std::function<std::optional<std::string>()> process;
  // The route decision for the flow's target, by its program.
  std::function<RouteOutcome(const std::optional<std::string>& process, bool pinned)> route;
};

UdpFlowPlan plan_udp_flow(const UdpFlowFacts& facts, game::GamePolicy& policy, const ClientConfig& config,
                          ThrottledLog& throttled, const LineSink& err = {});

}  // namespace vorn::client
