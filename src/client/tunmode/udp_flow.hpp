// One TUN UDP flow as its worker keeps it, shared by the files that hold
// its paths: the worker (start, plan, common uplink, direct), the
// association path and the native path. Internal to tunmode.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/destination.hpp"
#include "client/game/game_policy.hpp"
#include "client/upstream_udp/native_udp_channel.hpp"
#include "client/upstream_udp/tunnel_udp_association.hpp"
#include "client/route/route_decision.hpp"
#include "client/tunmode/direct_udp_flow.hpp"
#include "client/flows/flow_board.hpp"
#include "client/tunmode/flow_target.hpp"
#include "client/tunmode/game_p2p_candidates.hpp"
#include "client/tunmode/tun_context.hpp"
#include "client/tunmode/udp_classify.hpp"
#include "client/tunmode/udp_flow_parts.hpp"

namespace vorn::client {

inline constexpr auto kUdpAssocReadyDeadline = std::chrono::seconds(10);

// One flow as its worker keeps it; its paths live in files of their own
// (udp_flow_association.cpp, udp_flow_native.cpp).
class UdpFlow : public std::enable_shared_from_this<UdpFlow> {
 public:
  UdpFlow(std::shared_ptr<const TunContext> ctx, std::shared_ptr<UdpFlowQueue> queue, tun::UdpIngressItem first,
          bool candidate, ThrottledLog& throttled, asio::any_io_executor executor,
          std::shared_ptr<UdpFlowLane> lane = nullptr)
      : ctx_(std::move(ctx)),
        queue_(std::move(queue)),
        lane_(std::move(lane)),
        first_(std::move(first)),
        candidate_(candidate),
        throttled_(throttled),
        idle_(executor, std::chrono::seconds(180)),
        held_(held_flow_target(*ctx_, first_.destination)),
        target_(held_.target),
        port_(first_.destination.port) {}

  asio::awaitable<void> run();

 private:
  RouteOutcome decide(const base::Destination& target, std::uint16_t port) const {
    return decide_route(*ctx_->rules, *ctx_->config, ctx_->pools, RouteRequest{target, port, process_, flags_.pinned});
  }

  asio::awaitable<void> run_direct(bool game);
  asio::awaitable<std::optional<TunnelUdpAssociation>> open_association(const std::string& upstream, bool dedicated);
  asio::awaitable<void> run_association(TunnelUdpAssociation association);
  asio::awaitable<void> uplink(TunnelUdpAssociation& association, NativeUdpChannel* native);
  asio::awaitable<void> association_downlink(TunnelUdpAssociation& association);
  asio::awaitable<void> run_native(TunnelUdpAssociation association);
  // One datagram of a native flow: asked the route again, checked for
  // size, steered if a game candidate, then sealed onto the side channel.
  asio::awaitable<void> native_send(TunnelUdpAssociation& association, NativeUdpChannel& channel,
                                    const tun::UdpIngressItem& item);
  // The same from the dispatcher's call through the lane, without waiting:
  // false when it must go the worker's way (a direct send, an oversized
  // datagram, a full socket buffer, a candidate's datagram to a peer that is
  // not a relay), with nothing of it done.
  bool send_native_now(TunnelUdpAssociation& association, const tun::UdpIngressItem& item);
  enum class NativeRoute { Native, Direct, Drop };
  NativeRoute native_reroute(const tun::UdpIngressItem& item, const base::Destination& target,
                             const TunnelUdpAssociation& association) const;
  // True when the datagram is too large for the side channel and dropped.
  bool drop_oversized(const tun::UdpIngressItem& item);
  // For a candidate flow: true when the datagram goes natively.
  asio::awaitable<bool> steer_candidate(const tun::UdpIngressItem& item, const base::Destination& target);
  asio::awaitable<void> open_candidate_fallback(const tun::UdpIngressItem& item, const base::Destination& target,
                                                const asio::ip::udp::endpoint& peer);
  void warn_dead_path(std::uint32_t id, std::chrono::steady_clock::time_point now);
  asio::awaitable<void> native_downlink(NativeUdpChannel& channel, std::uint32_t id);
  // Runs beside the flow's own tasks from the moment the socket opens; it
  // holds the flow, so it may outlast run().
  static asio::awaitable<void> direct_fallback_downlink(std::shared_ptr<UdpFlow> self);
  asio::awaitable<void> watch();
  asio::awaitable<bool> send_direct_from_native(const tun::UdpIngressItem& item, const base::Destination& target,
                                                bool game_candidate);

  // Takes what waits in the queue after `item`; realtime flows keep only the
  // newest when the backlog has grown stale.
  std::vector<tun::UdpIngressItem> take_backlog(tun::UdpIngressItem item);
  void deliver(const tun::Ipv4Endpoint& source, base::ByteSpan payload);
  void end();

  std::shared_ptr<const TunContext> ctx_;
  std::shared_ptr<UdpFlowQueue> queue_;
  std::shared_ptr<UdpFlowLane> lane_;  // set when the dispatcher shares the flow's strand
  tun::UdpIngressItem first_;
  bool candidate_;
  ThrottledLog& throttled_;
  IdleWatch idle_;
  HeldTarget held_;  // keeps a fake destination's name while the flow lives
  base::Destination target_;
  std::uint16_t port_;
  std::optional<std::string> process_;
  game::GameFlowFlags flags_;
  FlowReplies replies_;
  std::optional<GameP2pCandidates> p2p_;
  std::optional<DirectUdpSocket> direct_socket_;  // a native flow's direct sends
  std::unique_ptr<NativeUdpChannel> native_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_sent_{};
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_fragmentation_signal_{};
  std::string route_upstream_;
  std::unique_ptr<FlowHandle> board_entry_;  // the live view's place, once tunnelled
  bool ended_ = false;
};

}  // namespace vorn::client
