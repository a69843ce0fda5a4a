// The UDP dispatcher of TUN mode: takes every captured datagram off the UDP
// ingress queue, groups datagrams into flows (a game's peer-to-peer
// candidates by the application's socket alone, so one NAT mapping serves
// all its peers; everything else by both ends) and hands each flow's
// datagrams to its worker without ever waiting for one.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "client/tunmode/tun_context.hpp"
#include "tun/ingress_loop.hpp"

namespace vorn::client {

// Live flows at most; datagrams of new flows beyond it are dropped until
// idle flows have ended.
inline constexpr std::size_t kMaxUdpFlows = 4096;

// Runs until `ingress` closes; then closes every flow's queue.
asio::awaitable<void> run_udp_dispatcher(std::shared_ptr<const TunContext> ctx, tun::UdpIngressChannel& ingress);

}  // namespace vorn::client
