// The worker of one TUN UDP flow: its start (the plan, decided once), what
// every path shares (the uplink in order, the backlog, replies, the idle
// end) and direct mode; the association and native paths have files of their own.
#include "client/tunmode/udp_flow_worker.hpp"

#include <optional>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/output.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/route/process_resolver.hpp"
#include "client/route/route_decision.hpp"
#include "client/tunmode/flow_target.hpp"
#include "client/tunmode/udp_flow.hpp"
#include "client/tunmode/udp_flow_plan.hpp"

namespace vorn::client {
namespace {

// Realtime flows keep only the newest datagram once more than this many wait.
constexpr std::size_t kStaleBacklog = 32;

}  // namespace

void UdpFlow::end() {
  if (ended_) return;
  ended_ = true;
  if (lane_) lane_->detach();
  idle_.stop();
  queue_->close();
  if (native_) native_->close();
  if (direct_socket_) {
    asio::error_code ignored;
    direct_socket_->socket.close(ignored);
  }
}

void UdpFlow::deliver(const tun::Ipv4Endpoint& source, base::ByteSpan payload) {
  if (board_entry_) board_entry_->tally()->add_received(payload.size());
  last_received_ = std::chrono::steady_clock::now();
  idle_.touch();
  // An ordinary flow answers from the address the application sent to (a
  // fake address stays one); a candidate flow from each peer it reached.
  const tun::Ipv4Endpoint from = candidate_ ? source : first_.destination;
  if (candidate_ && !replies_.knows(from)) return;
  if (replies_.send(from, payload) == FlowReplies::Outcome::Closed && !candidate_) end();
}

std::vector<tun::UdpIngressItem> UdpFlow::take_backlog(tun::UdpIngressItem item) {
  std::vector<tun::UdpIngressItem> items;
  items.push_back(std::move(item));
  for (;;) {
    bool got = false;
    queue_->try_receive([&](asio::error_code ec, tun::UdpIngressItem next) {
      if (ec) return;
      items.push_back(std::move(next));
      got = true;
    });
    if (!got) break;
  }
  if (flags_.realtime && items.size() > kStaleBacklog + 1) {
    const std::size_t dropped = items.size() - 1;
    throttled_.line_built(tun_udp_key::kNativeUdpDropOldest, [&] {
      return "tun-udp: relay backlog for assoc src_port=" + std::to_string(first_.source.port) + "; dropped " +
             std::to_string(dropped) + " stale datagram(s), kept newest to cut rubber-banding";
    });
    items.erase(items.begin(), items.end() - 1);
  }
  for (const auto& it : items) replies_.remember(it);
  return items;
}

asio::awaitable<void> UdpFlow::watch() {
  co_await idle_.run();
  end();
}

// --- direct ----------------------------------------------------------------

asio::awaitable<void> UdpFlow::run_direct(bool game) {
  const std::string failed =
      std::string(game ? "tun-udp: direct game UDP egress failed for " : "tun-udp: direct UDP egress failed for ") +
      endpoint_text(first_.destination) + ": ";
  if (!ctx_->direct) {
    base::err_line(failed + "direct UDP public egress requires a physical gateway");
    co_return;
  }
  DirectUdpFlowContext direct_ctx;
  direct_ctx.egress = ctx_->direct.get();
  direct_ctx.decide = [this](const base::Destination& target, std::uint16_t port) { return decide(target, port); };
  direct_ctx.target_of = [ctx = ctx_](const tun::Ipv4Endpoint& e) { return flow_target(*ctx, e); };
  direct_ctx.throttled = [this](std::string_view key, std::string line) { throttled_.line(key, line); };
  direct_ctx.pinned = flags_.pinned;
  auto error = co_await run_direct_udp_flow(std::move(first_), *queue_, replies_, std::move(direct_ctx));
  if (error) base::err_line(failed + *error);
}

// --- both tunnel paths --------------------------------------------------------

// Datagrams in order, first the one that started the flow; over the
// association itself, or over `native` when the flow has it.
asio::awaitable<void> UdpFlow::uplink(TunnelUdpAssociation& association, NativeUdpChannel* native) {
  std::optional<tun::UdpIngressItem> next(std::move(first_));
  while (!ended_) {
    if (!next) {
      queue_->try_receive([&](asio::error_code ec, tun::UdpIngressItem item) {
        if (!ec) next.emplace(std::move(item));
      });
    }
    if (!next) {
      // Only with the queue empty may the lane send past it.
      if (lane_ && native) lane_->set_waiting(true);
      auto [ec, item] = co_await queue_->async_receive(base::use_tuple);
      if (lane_) lane_->set_waiting(false);
      if (ec) break;
      next.emplace(std::move(item));
    }
    idle_.touch();
    const std::vector<tun::UdpIngressItem> batch = take_backlog(std::move(*next));
    for (const tun::UdpIngressItem& item : batch) {
      if (ended_) break;
      if (board_entry_) board_entry_->tally()->add_sent(item.payload.size());
      if (native) {
        co_await native_send(association, *native, item);
        continue;
      }
      const base::Destination target = flow_target(*ctx_, item.destination);
      auto failed = co_await association.send(target, item.destination.port, item.payload);
      if (failed) end();
    }
    next.reset();
  }
  co_await association.finish();
  end();
}

asio::awaitable<void> UdpFlow::run() {
  base::transport_counters().add(base::Counter::tun_udp_flows_opened);
  UdpFlowFacts facts{first_.destination, target_, first_.payload, {}, {}};
  facts.process = [this]() -> std::optional<std::string> {
    if (!ctx_->processes) return std::nullopt;
    const SocketEnd remote{asio::ip::address_v4(first_.destination.address), first_.destination.port};
    auto owner = ctx_->processes->lookup(asio::ip::address_v4(first_.source.address), first_.source.port, remote);
    if (!owner) return std::nullopt;
    return std::move(owner->name);
  };
  facts.route = [this](const std::optional<std::string>& process, bool pinned) {
    return decide_route(*ctx_->rules, *ctx_->config, ctx_->pools, RouteRequest{target_, port_, process, pinned});
  };
  UdpFlowPlan plan = plan_udp_flow(facts, *ctx_->game_policy, *ctx_->config, throttled_);
  process_ = std::move(plan.process);
  flags_ = plan.flags;
  idle_.set_limit(flags_.idle_timeout());
  route_upstream_ = plan.upstream;
  switch (plan.mode) {
    case UdpFlowMode::Dropped: break;
    case UdpFlowMode::Direct: co_await run_direct(false); break;
    case UdpFlowMode::DirectGame: co_await run_direct(true); break;
    case UdpFlowMode::Association:
    case UdpFlowMode::DedicatedAssociation:
    case UdpFlowMode::Native: {
      auto association = co_await open_association(plan.upstream, plan.mode != UdpFlowMode::Association);
      if (!association) break;
      board_entry_ = flow_board().add(process_.value_or(std::string()), base::format_destination(target_, port_),
                                      association->upstream_id());
      if (plan.mode == UdpFlowMode::Native) co_await run_native(std::move(*association));
      else co_await run_association(std::move(*association));
      break;
    }
  }
  end();
}

asio::awaitable<void> run_udp_flow_worker(std::shared_ptr<const TunContext> ctx, std::shared_ptr<UdpFlowQueue> queue,
                                          tun::UdpIngressItem first, bool candidate, ThrottledLog& throttled,
                                          std::shared_ptr<UdpFlowLane> lane) {
  auto executor = co_await asio::this_coro::executor;
  auto flow = std::make_shared<UdpFlow>(std::move(ctx), std::move(queue), std::move(first), candidate, throttled,
                                        executor, std::move(lane));
  co_await flow->run();
}

}  // namespace vorn::client
