// The UDP dispatcher of TUN mode: takes every captured datagram off the UDP
// ingress queue, groups datagrams into flows (a game's peer-to-peer
// candidates by the application's socket alone, so one NAT mapping serves
// all its peers; everything else by both ends) and hands each flow's
// datagrams to its worker without ever waiting for one.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include <asio/awaitable.hpp>

#include "client/tunmode/tun_context.hpp"
#include "tun/ingress_loop.hpp"

namespace vorn::client {

// Live flows at most; datagrams of new flows beyond it are dropped until
// idle flows have ended.
inline constexpr std::size_t kMaxUdpFlows = 4096;

// Runs until `ingress` closes; then closes every flow's queue.
asio::awaitable<void> run_udp_dispatcher(std::shared_ptr<const TunContext> ctx, tun::UdpIngressChannel& ingress);

// The same, called for each datagram on one strand (the ingress loop's),
// with no queue before it. Its flows run on that strand too, so a datagram
// of an established native flow is sealed and sent from the call itself
// whenever the flow has nothing queued and the socket takes it at once.
class UdpDispatcher {
 public:
  UdpDispatcher(std::shared_ptr<const TunContext> ctx, asio::any_io_executor strand);
  ~UdpDispatcher();
  UdpDispatcher(const UdpDispatcher&) = delete;
  UdpDispatcher& operator=(const UdpDispatcher&) = delete;

  void dispatch(tun::UdpIngressItem item);
  // Closes every flow's queue; on the strand.
  void close_all();

 private:
  class Impl;
  friend asio::awaitable<void> run_udp_dispatcher(std::shared_ptr<const TunContext>, tun::UdpIngressChannel&);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::client
