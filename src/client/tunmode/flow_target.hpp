// The target a captured flow stands for: the name behind a fake address the
// resolver handed out, or the address itself (also for a fake address the
// resolver no longer knows).
#pragma once

#include <string>

#include "base/destination.hpp"
#include "client/tunmode/tun_context.hpp"
#include "tun/ip_packet.hpp"

namespace vorn::client {

base::Destination flow_target(const TunContext& ctx, const tun::Ipv4Endpoint& remote);

// "a.b.c.d:port", as the flows' lines write an endpoint.
using tun::endpoint_text;

}  // namespace vorn::client
