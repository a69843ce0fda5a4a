// A UDP flow in direct mode: its datagrams leave through the physical
// network from a socket of the client's own tied to the physical interface
// (no route of the machine changes), and the answers come back to the application as from the
// address it sent to (a fake address included). The flow never switches
// path: a datagram that would need the tunnel is dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/destination.hpp"
#include "base/result.hpp"
#include "client/direct/direct_egress.hpp"
#include "client/route/route_decision.hpp"
#include "client/tunmode/udp_flow_parts.hpp"

namespace vorn::client {

inline constexpr std::chrono::seconds kDirectUdpIdle{60};
inline constexpr std::size_t kDirectUdpReceiveBuffer = 65763;

struct DirectUdpSocket {
  asio::ip::udp::socket socket;
};

// Ties `socket` to the physical link for sends to `address`, which must be
// reachable directly (see direct::check_direct_udp_reach).
base::Status<std::string> prepare_direct_udp_send(const direct::DirectEgress& egress, asio::ip::udp::socket& socket,
                                                  asio::ip::address_v4 address);

// A socket for direct sends: tied for `first`, bound to the
// application's own source port so peers see the port it chose (an
// ephemeral one, said once, when that port is taken here).
asio::awaitable<base::Result<DirectUdpSocket, std::string>> open_direct_udp_socket(const direct::DirectEgress& egress,
                                                                                   asio::ip::udp::endpoint first,
                                                                                   std::uint16_t application_port);

struct DirectUdpFlowContext {
  const direct::DirectEgress* egress = nullptr;
  // The route decision, asked again for each later datagram.
  std::function<RouteOutcome(const base::Destination&, std::uint16_t)> decide;
  // The target a destination stands for (a name behind a fake address).
  std::function<base::Destination(const tun::Ipv4Endpoint&)> target_of;
  // A line printed at most once per 10 seconds for its key.
  std::function<void(std::string_view key, std::string line)> throttled;
  bool pinned = false;
  std::chrono::steady_clock::duration idle = kDirectUdpIdle;
};

// Runs the flow from its first datagram until it has been idle for the
// limit, its queue closes, the socket fails or the adapter's queue is gone.
// The error of a failed start or receive; nullopt for a normal end (an
// unsafe first destination included).
asio::awaitable<std::optional<std::string>> run_direct_udp_flow(tun::UdpIngressItem first, UdpFlowQueue& queue,
                                                                FlowReplies& replies, DirectUdpFlowContext ctx);

}  // namespace vorn::client
