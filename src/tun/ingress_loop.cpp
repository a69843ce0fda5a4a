#include "tun/ingress_loop.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/output.hpp"
#include "base/throttled_log.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "tun/ip_reassembly.hpp"
#include "tun/udp_flows.hpp"

namespace vorn::tun {
namespace {

using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Packets taken from the adapter in one turn before the clients get theirs.
constexpr std::size_t kInboundBatch = 64;
// ... and at most this many bytes of them (offloaded segments run to 64 KiB),
// so that the clients reading what they carry get their turn.
constexpr std::size_t kInboundBatchBytes = 256 * 1024;

// Asio 1.22's channels lose their buffering once a waiting receive has been
// cancelled (a later try_send is refused until a receiver waits again), so no
// receive on a queue here is ever cancelled. While the loop is busy it polls
// the queues; when idle it arms one watcher per queue, each waiting on its
// queue and holding what it took for the loop, and sleeps on a doorbell that
// the watchers, the clients' wake-ups and the deadline timer ring.
class IngressLoop : public std::enable_shared_from_this<IngressLoop> {
 public:
  IngressLoop(asio::any_io_executor executor, IngressQueues queues, std::uint16_t mtu, const base::Clock& clock,
              std::uint32_t max_segment_payload)
      : executor_(executor),
        queues_(queues),
        clock_(clock),
        stack_(mtu, clock, max_segment_payload),
        throttled_(clock, [](std::string_view line) { base::err_line(line); }),
        doorbell_(std::make_shared<Signal>(executor, 1)),
        arm_inbound_(executor, 1),
        timer_(executor, base::Clock::time_point::max()) {}

  asio::awaitable<std::string> run();

 private:
  static asio::awaitable<void> watch_inbound(std::shared_ptr<IngressLoop> self);
  static asio::awaitable<void> watch_deadline(std::shared_ptr<IngressLoop> self);
  void ring() { doorbell_->try_send(asio::error_code{}, true); }

  asio::awaitable<void> dispatch(platform::TunPacket packet);
  asio::awaitable<void> offer(AcceptedConnection connection);
  void dispatch_udp(const Ipv4Packet& ip, const UdpHeader& udp);
  bool run_due_timers();
  asio::awaitable<void> flush();
  // Arms the watchers and the timer and sleeps until one of them rings.
  asio::awaitable<void> wait_idle();
  void stop();

  asio::any_io_executor executor_;
  IngressQueues queues_;
  const base::Clock& clock_;
  TcpStack stack_;
  UdpFlowTable<UdpReplySender> udp_flows_;
  Ipv4Reassembly reassembly_;
  base::ThrottledLog throttled_;
  std::shared_ptr<Signal> doorbell_;
  Signal arm_inbound_;
  asio::steady_timer timer_;
  base::Clock::time_point next_sweep_{};
  std::vector<platform::TunPacket> out_;
  // What a watcher took from its queue: older than anything still queued.
  platform::TunPacket held_inbound_;
  bool inbound_armed_ = false;
  bool inbound_ended_ = false;
  bool stopped_ = false;
  bool outbound_gone_ = false;
};

asio::awaitable<void> IngressLoop::watch_inbound(std::shared_ptr<IngressLoop> self) {
  for (;;) {
    auto [closed, armed] = co_await self->arm_inbound_.async_receive(base::use_tuple);
    if (closed || self->stopped_) co_return;
    auto [ec, packet] = co_await self->queues_.device_inbound.async_receive(base::use_tuple);
    if (ec) self->inbound_ended_ = true;
    else self->held_inbound_ = std::move(packet);
    self->ring();
    if (ec) co_return;
  }
}

// Rings when the timer's expiry comes; a new expiry (set by the loop)
// cancels the wait and it waits again.
asio::awaitable<void> IngressLoop::watch_deadline(std::shared_ptr<IngressLoop> self) {
  while (!self->stopped_) {
    auto [ec] = co_await self->timer_.async_wait(base::use_tuple);
    if (self->stopped_) co_return;
    if (ec) continue;
    self->timer_.expires_at(base::Clock::time_point::max());
    self->ring();
  }
}

asio::awaitable<std::string> IngressLoop::run() {
  std::weak_ptr<Signal> doorbell = doorbell_;
  stack_.set_wakeup_notify([doorbell] {
    if (auto signal = doorbell.lock()) signal->try_send(asio::error_code{}, true);
  });
  asio::co_spawn(executor_, watch_inbound(shared_from_this()), asio::detached);
  asio::co_spawn(executor_, watch_deadline(shared_from_this()), asio::detached);
  next_sweep_ = clock_.now() + kUdpSweepInterval;
  for (;;) {
    bool busy = false;
    // A queue is polled only while its watcher is not armed: a packet handed
    // to the watcher is older than any the queue still holds.
    if (held_inbound_) {
      platform::TunPacket packet = std::move(held_inbound_);
      held_inbound_.reset();
      inbound_armed_ = false;
      busy = true;
      co_await dispatch(std::move(packet));
    }
    std::size_t inbound_bytes = 0;
    for (std::size_t i = 0; !inbound_armed_ && i < kInboundBatch && inbound_bytes < kInboundBatchBytes; ++i) {
      platform::TunPacket packet;
      const bool got = queues_.device_inbound.try_receive([&packet](asio::error_code ec, platform::TunPacket p) {
        if (!ec) packet = std::move(p);
      });
      if (!got) break;
      busy = true;
      if (packet) inbound_bytes += packet->size();
      if (packet) co_await dispatch(std::move(packet));
    }
    stack_.on_wakeups(out_);
    if (!out_.empty()) busy = true;
    busy = run_due_timers() || busy;
    if (!out_.empty()) co_await flush();
    if (busy) continue;
    if (inbound_ended_) break;
    co_await wait_idle();
  }
  stop();
  co_return std::string(kAdapterClosed);
}

asio::awaitable<void> IngressLoop::dispatch(platform::TunPacket packet) {
  base::ByteSpan datagram = *packet;
  std::optional<base::Bytes> whole;
  if (is_ipv4_fragment(datagram)) {
    whole = reassembly_.add(datagram, clock_.now());
    if (!whole) co_return;
    datagram = *whole;
  }
  std::optional<Ipv4Packet> ip = parse_ipv4(datagram);
  if (!ip) co_return;
  // A reassembled datagram is summed afresh: the device saw only fragments.
  ip->transport_checksum_verified = !whole && packet.transport_checksum_verified();
  if (ip->protocol == kProtocolUdp) {
    if (const std::optional<UdpHeader> udp = parse_udp(ip->payload)) dispatch_udp(*ip, *udp);
    co_return;
  }
  const std::optional<TcpHeader> tcp = parse_tcp(ip->payload);
  if (!tcp) co_return;
  std::optional<AcceptedConnection> accepted = stack_.on_segment(*ip, *tcp, out_);
  if (accepted) co_await offer(std::move(*accepted));
}

// Offered once its handshake has completed. While the accept queue is full
// the whole loop waits here: a client that stops accepting stops the stack.
asio::awaitable<void> IngressLoop::offer(AcceptedConnection connection) {
  const asio::error_code no_error;
  if (queues_.accept.try_send(no_error, connection)) {
    stack_.start_offer(out_);
    co_return;
  }
  if (!out_.empty()) co_await flush();
  auto [refused] = co_await queues_.accept.async_send(no_error, connection, base::use_tuple);
  if (refused) stack_.discard_offer(out_);
  else stack_.start_offer(out_);
}

void IngressLoop::dispatch_udp(const Ipv4Packet& ip, const UdpHeader& udp) {
  switch (classify_udp(ip.destination, udp.destination_port)) {
    case UdpVerdict::Serve: break;
    case UdpVerdict::Drop: return;
    case UdpVerdict::DropCounted:
      base::transport_counters().add(base::Counter::tun_udp_ingress_dropped);
      if (throttled_.admit(udp_log_key::kLocalDiscoveryDrop)) {
        base::err_line("tun-udp: drop local discovery/broadcast packet to " +
                       endpoint_text({ip.destination, udp.destination_port}));
      }
      return;
  }
  const Ipv4Endpoint application{ip.source, udp.source_port};
  const Ipv4Endpoint remote{ip.destination, udp.destination_port};
  auto make_flow = [this, application, remote] {
    return std::make_shared<UdpReplySender>(executor_, remote, application, &queues_.device_outbound);
  };
  std::shared_ptr<UdpReplySender> reply = udp_flows_.touch(FourTuple{application, remote}, clock_.now(), make_flow);
  UdpIngressItem item{base::Bytes(udp.payload.begin(), udp.payload.end()), remote, application, std::move(reply)};
  if (queues_.udp_inline) {
    queues_.udp_inline(std::move(item));
    return;
  }
  const asio::error_code no_error;
  if (queues_.udp.try_send(no_error, std::move(item))) return;
  if (throttled_.admit(udp_log_key::kIngressQueueFull)) {
    const std::string_view reason = queues_.udp.is_open() ? "no available capacity" : "channel closed";
    base::err_line(std::string("tun-udp: ingress queue full, datagram dropped: ").append(reason));
  }
  base::transport_counters().add(base::Counter::tun_udp_ingress_dropped);
}

bool IngressLoop::run_due_timers() {
  const base::Clock::time_point now = clock_.now();
  bool ran = false;
  if (const auto due = stack_.next_deadline(); due && *due <= now) {
    stack_.on_timers(out_);
    ran = true;
  }
  if (now >= next_sweep_) {
    udp_flows_.sweep(now);
    reassembly_.expire(now);
    next_sweep_ = now + kUdpSweepInterval;
  }
  return ran;
}

// Hands what the stack sent to the adapter in order, waiting for room. Once
// the adapter refuses packets they are dropped.
asio::awaitable<void> IngressLoop::flush() {
  const asio::error_code no_error;
  for (platform::TunPacket& packet : out_) {
    if (outbound_gone_) break;
    if (queues_.device_outbound.try_send(no_error, packet)) continue;
    platform::TunPacket waiting = std::move(packet);
    auto [refused] = co_await queues_.device_outbound.async_send(no_error, std::move(waiting), base::use_tuple);
    if (refused) outbound_gone_ = true;
  }
  out_.clear();
}

asio::awaitable<void> IngressLoop::wait_idle() {
  if (!inbound_armed_) {
    inbound_armed_ = true;
    arm_inbound_.try_send(asio::error_code{}, true);
  }
  base::Clock::time_point due = next_sweep_;
  if (const auto deadline = stack_.next_deadline()) due = std::min(due, *deadline);
  // The timer runs on the steady clock; the stack's deadlines on the clock
  // seam: wait for the difference.
  timer_.expires_after(due - clock_.now());
  (void)co_await doorbell_->async_receive(base::use_tuple);
}

void IngressLoop::stop() {
  stopped_ = true;
  stack_.set_wakeup_notify(nullptr);
  stack_.end_all();
  udp_flows_.close_all();
  arm_inbound_.close();
  timer_.cancel();
  doorbell_->close();
}

}  // namespace

UdpReplySender::UdpReplySender(asio::any_io_executor executor, Ipv4Endpoint remote, Ipv4Endpoint application,
                               PacketChannel* adapter)
    : remote_(remote),
      application_(application),
      channel_(executor, adapter != nullptr ? 1 : kUdpReplyQueueCapacity),
      adapter_(adapter) {}

bool UdpReplySender::send(base::ByteSpan payload) {
  const asio::error_code no_error;
  if (payload.size() > kMaxUdpReplyPayload) payload = payload.first(kMaxUdpReplyPayload);
  if (adapter_ == nullptr) return channel_.try_send(no_error, Reply{base::Bytes(payload.begin(), payload.end())});
  if (!is_open()) return false;
  // Dropped when the adapter's queue is full, as a socket's buffer would.
  return adapter_->try_send(no_error, platform::make_tun_packet(build_udp_datagram(remote_, application_, payload)));
}

bool UdpReplySender::send_fragmentation_needed(std::size_t payload_length, std::uint16_t next_hop_mtu) {
  const asio::error_code no_error;
  if (adapter_ == nullptr) return channel_.try_send(no_error, Reply{{}, next_hop_mtu, payload_length});
  if (!is_open()) return false;
  return adapter_->try_send(no_error, platform::make_tun_packet(build_icmp_fragmentation_needed(
                                          remote_, application_, payload_length, next_hop_mtu)));
}

bool UdpReplySender::is_open() const { return const_cast<Channel&>(channel_).is_open(); }

void UdpReplySender::close() { channel_.close(); }

asio::awaitable<std::string> run_ingress_loop(IngressQueues queues, std::uint16_t mtu, const base::Clock& clock,
                                              std::uint32_t max_segment_payload) {
  auto executor = co_await asio::this_coro::executor;
  auto loop = std::make_shared<IngressLoop>(executor, queues, mtu, clock, max_segment_payload);
  co_return co_await loop->run();
}

}  // namespace vorn::tun
