// One UDP flow of TUN mode, from its first datagram to its end: the checks
// and the game policy's questions at its start decide once how it leaves
// (a tunnel UDP association, the native UDP side channel, direct, or not at
// all); then its datagrams go that way in order and the answers come back
// to the application, until it has been idle for its limit.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "client/tunmode/tun_context.hpp"
#include "client/tunmode/udp_flow_parts.hpp"

namespace vorn::base {
class ThrottledLog;
}  // namespace vorn::base

namespace vorn::client {

using base::ThrottledLog;

// `candidate`: a game peer-to-peer candidate flow, keyed by the
// application's socket alone, whose datagrams may go to many peers.
// Closes `queue` when it ends. `lane`, for a worker on its dispatcher's own
// strand: a native flow opens it whenever it waits for datagrams.
asio::awaitable<void> run_udp_flow_worker(std::shared_ptr<const TunContext> ctx, std::shared_ptr<UdpFlowQueue> queue,
                                          tun::UdpIngressItem first, bool candidate, ThrottledLog& throttled,
                                          std::shared_ptr<UdpFlowLane> lane = nullptr);

}  // namespace vorn::client
