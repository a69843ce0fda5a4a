// The target a captured flow stands for: the name behind a fake address the
// resolver handed out, or the address itself (also for a fake address the
// resolver no longer knows).
#pragma once

#include <optional>
#include <string>

#include "base/destination.hpp"
#include "client/tunmode/tun_context.hpp"
#include "tun/ip_packet.hpp"

namespace vorn::client {

base::Destination flow_target(const TunContext& ctx, const tun::Ipv4Endpoint& remote);

// The target and, for a fake address, the flow's hold on it: the address
// keeps its name for as long as the flow keeps the hold.
struct HeldTarget {
  base::Destination target;
  dns::FakeIpHold hold;
};
HeldTarget held_flow_target(const TunContext& ctx, const tun::Ipv4Endpoint& remote);

// The direct name a real address was just answered for, so a flow to it
// keeps that name's rule; none for fake addresses or unknown ones.
std::optional<std::string> answered_name(const TunContext& ctx, const tun::Ipv4Endpoint& remote);

// "a.b.c.d:port", as the flows' lines write an endpoint.
using tun::endpoint_text;

}  // namespace vorn::client
