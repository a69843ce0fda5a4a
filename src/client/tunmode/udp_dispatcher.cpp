/*
 * Sorts captured datagrams into flows and passes each one to its flow's worker without suspending.
 * A datagram is first checked for captured DNS, then classified, which fixes its flow key, and
 * then goes to an existing flow or starts a new worker. The table and the worker share a queue,
 * and a closed queue is how the table learns that a flow has ended. The same Impl serves the
 * channel-reading coroutine and the directly called class. Neither the table nor the activity
 * records have a lock, so calls must be serialized.
 */
#include "client/tunmode/udp_dispatcher.hpp"

#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/output.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/game/game_policy.hpp"
#include "client/tunmode/captured_dns.hpp"
#include "client/tunmode/flow_target.hpp"
#include "client/tunmode/udp_classify.hpp"
#include "client/tunmode/udp_flow_parts.hpp"
#include "client/tunmode/udp_flow_worker.hpp"
#include "tun/four_tuple.hpp"

namespace vorn::client {
namespace {

// The least gap between passes, not a timer: the pass runs inside dispatch, so nothing is removed
// while no datagrams arrive.
constexpr auto kHousekeeping = std::chrono::seconds(15);

}  // namespace

// `beside`: the flows run on the dispatcher's own strand and each gets a lane.
class UdpDispatcher::Impl {
 public:
  Impl(std::shared_ptr<const TunContext> ctx, asio::any_io_executor executor, bool beside)
      : ctx_(std::move(ctx)), executor_(std::move(executor)), beside_(beside), throttled_(tun_udp_throttled_log()) {}

  void dispatch(tun::UdpIngressItem item);
  void close_all() {
    // Closing must come before clearing: workers hold their own reference to the queue, so
    // dropping the table's reference alone would not tell them to stop.
    for (auto& [key, flow] : workers_) flow.queue->close();
    workers_.clear();
  }

 private:
  // More than a test: it also updates the activity records and may write log lines, so call it
  // once per datagram.
  bool is_candidate(const tun::UdpIngressItem& item, base::Clock::time_point now);
  void housekeeping(base::Clock::time_point now);

  struct Flow {
    std::shared_ptr<UdpFlowQueue> queue;
    std::shared_ptr<UdpFlowLane> lane;
  };

  std::shared_ptr<const TunContext> ctx_;
  asio::any_io_executor executor_;
  const bool beside_;
  ThrottledLog& throttled_;
  // A candidate's key has an empty destination, other keys have both ends; one application socket
  // can therefore own flows of both kinds at once.
  std::unordered_map<tun::FourTuple, Flow, tun::FourTupleHash> workers_;
  UdpActivityRecords activity_;
  base::Clock::time_point next_housekeeping_ = base::system_clock().now() + kHousekeeping;
};

bool UdpDispatcher::Impl::is_candidate(const tun::UdpIngressItem& item, base::Clock::time_point now) {
  const asio::ip::address_v4 destination(item.destination.address);
  const asio::ip::address source = asio::ip::address_v4(item.source.address);
  const asio::ip::udp::endpoint target(destination, item.destination.port);
  if (is_relay_traffic(destination, item.destination.port, item.payload)) {
    activity_.record_relay(source, now);
    if (throttled_.admit(tun_udp_key::kDispatchRelayActivity))
      base::err_line(relay_activity_line(source, target, item.payload.size()));
    // For relay traffic the follow-up rule refuses and the classified flag is false, so the
    // peer-port rule alone decides. The candidate record is left untouched on this path.
    return is_game_p2p_candidate({destination, item.destination.port, item.payload, true, false});
  }
  const bool recent = activity_.recent_relay(source, now);
  // Without a game policy nothing is classified, and the port and relay-activity rules still
  // apply. No process is given, so the target and port must suffice.
  const bool classified =
      ctx_->game_policy &&
      ctx_->game_policy->is_game_target(std::nullopt, flow_target(*ctx_, item.destination), item.destination.port);
  // Admission is asked before the text is built, so a suppressed line costs no formatting.
  if (throttled_.admit(tun_udp_key::kDispatchCandidateDecision))
    base::err_line(candidate_decision_line(source, target, item.payload.size(), recent, classified));
  const bool candidate = is_game_p2p_candidate({destination, item.destination.port, item.payload, recent, classified});
  if (candidate) activity_.record_candidate(source, now);
  return candidate;
}

void UdpDispatcher::Impl::housekeeping(base::Clock::time_point now) {
  if (now < next_housekeeping_) return;
  // Counted from now rather than from the missed deadline, so a long quiet spell is followed by
  // one pass, not several.
  next_housekeeping_ = now + kHousekeeping;
  std::erase_if(workers_, [](const auto& entry) { return !entry.second.queue->is_open(); });
  activity_.sweep(now, ctx_->config->game_p2p_suppress_ttl);
}

void UdpDispatcher::Impl::dispatch(tun::UdpIngressItem item) {
  // Handled before housekeeping and classification, so captured DNS takes no place in the flow
  // table and leaves no activity record.
  if (is_captured_dns(*ctx_, item.source, item.destination)) {
    answer_captured_dns_datagram(ctx_->place_udp_flow ? ctx_->place_udp_flow() : executor_, ctx_, std::move(item));
    return;
  }
  const base::Clock::time_point now = base::system_clock().now();
  housekeeping(now);
  const bool candidate = is_candidate(item, now);
  const tun::FourTuple key{item.source, candidate ? tun::Ipv4Endpoint{} : item.destination};
  if (auto it = workers_.find(key); it != workers_.end()) {
    if (it->second.queue->is_open()) {
      // The lane gets the item without a move, since a refusal must leave it whole for the queue
      // below.
      if (it->second.lane && it->second.lane->try_send(item)) return;
      const asio::error_code no_error;
      // A full queue costs this datagram but not the flow; restarting the flow would lose its NAT
      // mapping.
      if (!it->second.queue->try_send(no_error, std::move(item))) {
        throttled_.line(tun_udp_key::kFlowQueueFull, "tun-udp: UDP flow queue saturated for src_addr=" +
                                                         asio::ip::address_v4(key.application.address).to_string() +
                                                         "; dropping newest datagram to preserve NAT mapping");
      }
      return;
    }
    // The worker has ended but housekeeping has not yet removed its entry; with it gone, this
    // datagram starts a fresh flow under the same key.
    workers_.erase(it);
  }
  // Ended flows can linger until the next housekeeping pass, so they are purged before a new flow
  // is refused. The size is then checked again, as all 4096 may be live.
  if (workers_.size() >= kMaxUdpFlows) {
    std::erase_if(workers_, [](const auto& entry) { return !entry.second.queue->is_open(); });
    if (workers_.size() >= kMaxUdpFlows) {
      base::transport_counters().add(base::Counter::tun_udp_ingress_dropped);
      throttled_.line(tun_udp_key::kFlowQueueFull, "tun-udp: UDP flow table full (" + std::to_string(kMaxUdpFlows) +
                                                       " flows); dropping datagram of a new flow");
      return;
    }
  }
  auto queue = std::make_shared<UdpFlowQueue>(executor_, kUdpFlowQueueCapacity);
  // The flow's first datagram always starts its worker: the lane opens only
  // once the flow knows its path.
  auto lane = beside_ ? std::make_shared<UdpFlowLane>() : nullptr;
  // Entered before the worker is spawned, so the next datagram with this key finds the flow
  // instead of starting a second one.
  workers_.emplace(key, Flow{queue, lane});
  asio::any_io_executor strand = executor_;
  // Apart from the dispatcher, a flow gets a placed executor or a strand of its own, so flows can
  // run in parallel while each one's steps stay in order.
  if (!beside_) strand = ctx_->place_udp_flow ? ctx_->place_udp_flow() : asio::make_strand(executor_);
  // The first datagram travels as an argument, not through the queue, so it precedes whatever is
  // queued later.
  asio::co_spawn(strand, run_udp_flow_worker(ctx_, queue, std::move(item), candidate, throttled_, std::move(lane)),
                 asio::detached);
}

UdpDispatcher::UdpDispatcher(std::shared_ptr<const TunContext> ctx, asio::any_io_executor strand)
    : impl_(std::make_unique<Impl>(std::move(ctx), std::move(strand), true)) {}

// Defined here, where Impl is complete, as unique_ptr requires. It does not close the queues;
// close_all does.
UdpDispatcher::~UdpDispatcher() = default;

void UdpDispatcher::dispatch(tun::UdpIngressItem item) { impl_->dispatch(std::move(item)); }

void UdpDispatcher::close_all() { impl_->close_all(); }

asio::awaitable<void> run_udp_dispatcher(std::shared_ptr<const TunContext> ctx, tun::UdpIngressChannel& ingress) {
  UdpDispatcher::Impl dispatcher(std::move(ctx), co_await asio::this_coro::executor, false);
  for (;;) {
    auto [ec, item] = co_await ingress.async_receive(base::use_tuple);
    // A closed channel ends the loop through this error, and close_all then lets the detached
    // workers finish.
    if (ec) break;
    dispatcher.dispatch(std::move(item));
  }
  dispatcher.close_all();
}

}  // namespace vorn::client
