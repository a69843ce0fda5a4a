#include "tun/tcp_stack.hpp"

#include <algorithm>

namespace vorn::tun {

std::uint16_t offered_mss(std::uint16_t mtu) {
  const int mss = std::max(0, int{mtu} - 40);
  return static_cast<std::uint16_t>(std::max(mss, 536));
}

TcpStack::TcpStack(std::uint16_t mtu, const base::Clock& clock)
    : mss_(tun::offered_mss(mtu)), clock_(clock), wakeups_(std::make_shared<TcpWakeups>()) {}

TcpStack::~TcpStack() { end_all(); }

std::optional<AcceptedConnection> TcpStack::on_segment(const Ipv4Packet& ip, const TcpHeader& tcp,
                                                       std::vector<platform::TunPacket>& out) {
  // A host drops what was corrupted on the way, before anything else.
  if (!ip.transport_checksum_verified && !tcp_checksum_valid(ip)) return std::nullopt;
  const FourTuple tuple{{ip.source, tcp.source_port}, {ip.destination, tcp.destination_port}};
  const std::uint8_t flags = tcp.flags;
  if ((flags & tcp_flag::kSyn) && !(flags & tcp_flag::kAck) && !(flags & tcp_flag::kRst)) {
    if (auto it = flows_.find(tuple); it != flows_.end()) {
      // A synchronized flow answers with a challenge ACK (RFC 5961 4.2);
      // one still in its handshake, or lingering, makes room for a fresh one.
      if (!it->second->on_syn(clock_.now(), out)) {
        after_event(it);
        return std::nullopt;
      }
      erase(tuple);
    }
    const std::optional<std::uint16_t> peer_mss = tcp_option_mss(tcp.options);
    if (peer_mss && *peer_mss < kMinimumMss) {
      refuse(ip, tcp, out);
      return std::nullopt;
    }
    const std::uint16_t mss = peer_mss ? std::min(mss_, *peer_mss) : mss_;
    // Without the option the application takes 536 bytes (RFC 9293 3.7.1).
    const std::uint16_t send_mss = std::min<std::uint16_t>(mss_, peer_mss.value_or(536));
    const std::uint8_t shift = tcp_option_window_scale(tcp.options).value_or(0);
    const std::size_t to_client_limit = std::max(std::size_t{0xFFFF} << shift, kMinimumToClientLimit);
    const std::uint64_t serial = next_serial_++;
    auto pipe = std::make_shared<TcpFlowPipe>(tuple, serial, to_client_limit, kFromClientLimit, wakeups_);
    TcpFlowSetup setup{.tuple = tuple,
                       .serial = serial,
                       .mss = mss,
                       .send_mss = send_mss,
                       .shift = shift,
                       .sack_permitted = tcp_option_sack_permitted(tcp.options),
                       .peer_isn = tcp.sequence};
    offer_ = Offer{setup, pipe};
    return AcceptedConnection{std::move(pipe), tuple.application, tuple.remote};
  }
  auto it = flows_.find(tuple);
  if (it == flows_.end()) return std::nullopt;
  if (flags & tcp_flag::kRst) {
    // RFC 5961 3.2: only an RST at exactly rcv_nxt ends the flow.
    if (it->second->on_reset(tcp, clock_.now(), out)) {
      erase(tuple, true);
    } else {
      after_event(it);
    }
    return std::nullopt;
  }
  it->second->on_segment(tcp, clock_.now(), out);
  after_event(it);
  return std::nullopt;
}

// A SYN asking for segments below kMinimumMss is refused as a closed port
// would refuse it (RFC 9293 3.10.7.1), so its connect fails at once.
void TcpStack::refuse(const Ipv4Packet& ip, const TcpHeader& tcp, std::vector<platform::TunPacket>& out) {
  const TcpSegment reset{.from = {ip.destination, tcp.destination_port},
                         .to = {ip.source, tcp.source_port},
                         .sequence = 0,
                         .acknowledgement = tcp.sequence + 1 + static_cast<std::uint32_t>(tcp.payload.size()),
                         .flags = tcp_flag::kRst | tcp_flag::kAck,
                         .window = 0};
  out.push_back(platform::make_tun_packet(build_tcp_segment(reset)));
}

void TcpStack::start_offer(std::vector<platform::TunPacket>& out) {
  if (!offer_) return;
  Offer offer = std::move(*offer_);
  offer_.reset();
  const auto since_epoch = clock_.wall_now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  offer.setup.isn = tcp_initial_sequence(micros > 0 ? static_cast<std::uint64_t>(micros) : 0, offer.setup.tuple);
  auto flow = std::make_unique<TcpFlow>(offer.setup, std::move(offer.pipe));
  flow->start(clock_.now(), out);
  auto [it, inserted] = flows_.insert_or_assign(offer.setup.tuple, std::move(flow));
  after_event(it);
}

void TcpStack::discard_offer() {
  if (offer_) offer_->pipe->end_flow();
  offer_.reset();
}

void TcpStack::on_wakeups(std::vector<platform::TunPacket>& out) {
  woken_.clear();
  wakeups_->take(woken_);
  const time_point now = clock_.now();
  for (const TcpWakeups::Entry& entry : woken_) {
    auto it = flows_.find(entry.tuple);
    if (it == flows_.end() || it->second->serial() != entry.serial) continue;
    TcpFlow& flow = *it->second;
    // Cleared first: a write while this one is served queues another turn.
    flow.pipe().wake_queued.store(false);
    flow.on_client(now, out);
    after_event(it);
  }
}

void TcpStack::on_timers(std::vector<platform::TunPacket>& out) {
  const time_point now = clock_.now();
  while (!timers_.empty() && timers_.top().when <= now) {
    const Timer timer = timers_.top();
    timers_.pop();
    auto it = flows_.find(timer.tuple);
    if (it == flows_.end() || it->second->serial() != timer.serial) continue;
    TcpFlow& flow = *it->second;
    if (flow.armed == timer.when) flow.armed.reset();
    flow.on_timer(now, out);
    after_event(it);
  }
}

std::optional<TcpStack::time_point> TcpStack::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.top().when;
}

void TcpStack::set_wakeup_notify(std::function<void()> notify) { wakeups_->set_notify(std::move(notify)); }

void TcpStack::end_all() {
  discard_offer();
  for (auto& [tuple, flow] : flows_) flow->end();
  flows_.clear();
  timers_ = {};
}

const TcpFlow* TcpStack::find(const FourTuple& tuple) const {
  auto it = flows_.find(tuple);
  return it == flows_.end() ? nullptr : it->second.get();
}

void TcpStack::after_event(FlowTable::iterator it) {
  TcpFlow& flow = *it->second;
  if (flow.state() == TcpFlowState::Released) {
    flows_.erase(it);
    return;
  }
  const std::optional<time_point> when = flow.deadline();
  if (!when || (flow.armed && *flow.armed <= *when)) return;
  flow.armed = when;
  timers_.push(Timer{*when, flow.tuple(), flow.serial()});
}

void TcpStack::erase(const FourTuple& tuple, bool by_reset) {
  auto it = flows_.find(tuple);
  if (it == flows_.end()) return;
  if (by_reset) it->second->end_by_reset();
  else it->second->end();
  flows_.erase(it);
}

}  // namespace vorn::tun
