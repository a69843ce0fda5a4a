/*
 * Drives a table of TCP flows from three kinds of event: arriving segments, client wake-ups and
 * expired deadlines. Each handler finds the flow, notes whether it was still in its handshake,
 * lets the flow react, and passes the result to after_event(), which keeps the half-open count,
 * removes released flows, makes offers and arms timers. Timers and wake-ups name a flow by tuple
 * and serial instead of by pointer, so entries left behind by an ended flow are recognised and
 * skipped. When too many handshakes are open, on_syn() keeps no flow and on_cookie() rebuilds it
 * from the returning ACK.
 */
#include "tun/tcp_stack.hpp"

#include <algorithm>
#include <iterator>
#include <random>

namespace vorn::tun {

// The 40 bytes are the IPv4 and TCP headers without options. An MTU of 1500 gives 1460; an MTU of
// 500 gives 460, which is raised to 536.
std::uint16_t offered_mss(std::uint16_t mtu) {
  const int mss = std::max(0, int{mtu} - 40);
  return static_cast<std::uint16_t>(std::max(mss, 536));
}

namespace {

// Cookie layout, low bits first: the application's window scale (4 bits),
// the index of the MSS (3 bits), the period it was made in modulo 4 (2
// bits), then 23 bits of keyed hash over the four-tuple, the application's
// ISN, the whole period and the fields.
constexpr std::uint32_t kCookieShiftBits = 4;
// Three bits name eight values, so the `choices` lists in on_syn() and on_cookie() must hold no
// more than eight entries.
constexpr std::uint32_t kCookieMssBits = 3;
constexpr std::uint32_t kCookiePeriodBits = 2;
constexpr std::uint32_t kCookieFieldBits = kCookieShiftBits + kCookieMssBits + kCookiePeriodBits;
constexpr std::uint32_t kCookieFieldMask = (1u << kCookieFieldBits) - 1;
// A cookie is taken back in the period it was made in and the next.
constexpr auto kCookiePeriod = std::chrono::seconds(8);

// Each step is reversible (the multipliers are odd), so two different inputs never give the same
// word; bits are lost only where cookie_mac() cuts the result.
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t random_word() {
  std::random_device device;
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace

TcpStack::TcpStack(std::uint16_t mtu, const base::Clock& clock, std::uint32_t max_segment_payload)
    : mss_(tun::offered_mss(mtu)),
      max_segment_payload_(max_segment_payload),
      clock_(clock),
      wakeups_(std::make_shared<TcpWakeups>()),
      cookie_key_{random_word(), random_word()} {}

// Clients share ownership of the pipes and may outlive the stack, so their flows are ended here
// and the clients told.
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
        (void)after_event(it, false);
        return std::nullopt;
      }
    }
    const std::optional<std::uint16_t> peer_mss = tcp_option_mss(tcp.options);
    // A SYN without the option is not refused; setup_from_syn() assumes 536 for it.
    if (peer_mss && *peer_mss < kMinimumMss) {
      erase(tuple);
      refuse(ip, tcp, out);
      return std::nullopt;
    }
    on_syn(tuple, tcp, out);
    return std::nullopt;
  }
  auto it = flows_.find(tuple);
  if (it == flows_.end()) {
    // Only a segment with ACK and neither SYN nor RST can bring a cookie back. FIN and PSH are not
    // tested, so an ACK that carries data qualifies too.
    if ((flags & (tcp_flag::kAck | tcp_flag::kSyn | tcp_flag::kRst)) != tcp_flag::kAck) return std::nullopt;
    return on_cookie(tuple, tcp, out);
  }
  // Read before the flow reacts: after_event() compares it with the new state to see whether the
  // handshake ended in this event.
  const bool was_half_open = it->second->state() == TcpFlowState::SynReceived;
  if (flags & tcp_flag::kRst) {
    // RFC 5961 3.2: only an RST at exactly rcv_nxt ends the flow.
    if (it->second->on_reset(tcp, clock_.now(), out)) {
      // Ended as a reset, so the client reads Reset and not End after its queued bytes.
      erase(tuple, true);
    } else {
      (void)after_event(it, was_half_open);
    }
    return std::nullopt;
  }
  // Only the ACK of the SYN-ACK completes the handshake.
  if (was_half_open && (flags & tcp_flag::kAck) && tcp.acknowledgement != it->second->snd_nxt()) return std::nullopt;
  it->second->on_segment(tcp, clock_.now(), out);
  return after_event(it, was_half_open);
}

TcpFlowSetup TcpStack::setup_from_syn(const FourTuple& tuple, const TcpHeader& syn) {
  const std::optional<std::uint16_t> peer_mss = tcp_option_mss(syn.options);
  const auto since_epoch = clock_.wall_now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // A wall clock set before the epoch counts as 0 instead of turning into a huge unsigned value.
  const std::uint32_t isn = tcp_initial_sequence(micros > 0 ? static_cast<std::uint64_t>(micros) : 0, tuple);
  // The two sizes differ only without the MSS option: at an MTU of 1500, `mss` is then 1460 and
  // `send_mss` 536, while a peer asking for 1400 gets 1400 in both. The serial is used up even if
  // the SYN is then answered with a cookie, so serials may have gaps but never repeat.
  return TcpFlowSetup{.tuple = tuple,
                      .serial = next_serial_++,
                      .mss = peer_mss ? std::min(mss_, *peer_mss) : mss_,
                      // Without the option the application takes 536 bytes (RFC 9293 3.7.1).
                      .send_mss = std::min<std::uint16_t>(mss_, peer_mss.value_or(536)),
                      .shift = tcp_option_window_scale(syn.options).value_or(0),
                      .sack_permitted = tcp_option_sack_permitted(syn.options),
                      .peer_isn = syn.sequence,
                      .isn = isn,
                      .max_segment_payload = max_segment_payload_};
}

std::unique_ptr<TcpFlow> TcpStack::make_flow(const TcpFlowSetup& setup) {
  // The largest window the application can be shown at this scale, or the minimum if that is more.
  // Shift 0 gives 65535 and so 262144; shift 3 gives 524280.
  const std::size_t to_client_limit = std::max(std::size_t{0xFFFF} << setup.shift, kMinimumToClientLimit);
  auto pipe = std::make_shared<TcpFlowPipe>(setup.tuple, setup.serial, to_client_limit, kFromClientLimit, wakeups_);
  return std::make_unique<TcpFlow>(setup, std::move(pipe));
}

void TcpStack::on_syn(const FourTuple& tuple, const TcpHeader& syn, std::vector<platform::TunPacket>& out) {
  // Every SYN, a retransmitted one too, starts a fresh flow.
  erase(tuple);
  TcpFlowSetup setup = setup_from_syn(tuple, syn);
  if (half_open_ < kMaxHalfOpenFlows) {
    auto flow = make_flow(setup);
    flow->start(clock_.now(), out);
    // Counted before after_event(), which takes the flow off the count again if it has already
    // left SynReceived.
    ++half_open_;
    auto [it, inserted] = flows_.insert_or_assign(tuple, std::move(flow));
    (void)after_event(it, true);
    return;
  }
  // The MSS goes down to the nearest the cookie can name.
  const std::uint16_t choices[] = {kMinimumMss, 536, 1220, 1360, 1400, 1440, 1460, mss_};
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < std::size(choices); ++i) {
    if (choices[i] <= setup.send_mss && choices[i] >= choices[index]) index = i;
  }
  const std::uint64_t period = cookie_period();
  // Shift 7, index 3 and period 6 give 7 | 3 << 4 | 2 << 7 = 311, with 2 being 6 modulo 4.
  // on_cookie() takes the fields apart by the same widths.
  const std::uint32_t fields = std::min<std::uint32_t>(setup.shift, (1u << kCookieShiftBits) - 1) |
                               index << kCookieShiftBits |
                               static_cast<std::uint32_t>(period % 4) << (kCookieShiftBits + kCookieMssBits);
  const std::uint32_t cookie = cookie_mac(tuple, syn.sequence, period, fields) << kCookieFieldBits | fields;
  // No SACK-permitted: the cookie has no room to remember it. The window
  // is what a fresh flow's pipe offers (never scaled in a SYN).
  TcpSegment syn_ack{.from = tuple.remote,
                     .to = tuple.application,
                     .sequence = cookie,
                     .acknowledgement = syn.sequence + 1,
                     .flags = tcp_flag::kSyn | tcp_flag::kAck,
                     .mss = choices[index],
                     .window = 0xFFFF};
  if (setup.shift != 0) syn_ack.window_scale = setup.shift;
  out.push_back(platform::make_tun_packet(build_tcp_segment(syn_ack)));
}

std::optional<AcceptedConnection> TcpStack::on_cookie(const FourTuple& tuple, const TcpHeader& ack,
                                                      std::vector<platform::TunPacket>& out) {
  // The ACK acknowledges the cookie plus one, and its own sequence is the application's ISN plus
  // one. Unsigned arithmetic keeps both right across a wrap at zero.
  const std::uint32_t cookie = ack.acknowledgement - 1;
  const std::uint32_t peer_isn = ack.sequence - 1;
  const std::uint32_t fields = cookie & kCookieFieldMask;
  const std::uint64_t now_period = cookie_period();
  const std::uint64_t made = (fields >> (kCookieShiftBits + kCookieMssBits)) & 3;
  std::uint64_t period = now_period;
  // The two bits choose which period to try. In period 9 (9 modulo 4 is 1), a 1 means period 9, a
  // 0 means period 8, and 2 or 3 is turned away. A cookie is thus good for between 8 and 16
  // seconds. The test for 0 keeps the subtraction from wrapping.
  if (now_period % 4 != made) {
    if (now_period == 0 || (now_period - 1) % 4 != made) return std::nullopt;
    period = now_period - 1;
  }
  // The hash covers the whole period, so a cookie four periods old, whose two bits look current,
  // does not pass on those bits alone.
  if (cookie >> kCookieFieldBits != cookie_mac(tuple, peer_isn, period, fields)) return std::nullopt;
  // Must match the list in on_syn() entry for entry, since the cookie holds only an index. `mss_`
  // is const, so the last entry means the same in both places.
  const std::uint16_t choices[] = {kMinimumMss, 536, 1220, 1360, 1400, 1440, 1460, mss_};
  const std::uint32_t index = (fields >> kCookieShiftBits) & ((1u << kCookieMssBits) - 1);
  const auto shift = static_cast<std::uint8_t>(fields & ((1u << kCookieShiftBits) - 1));
  // The ISN is the cookie itself, because that is the sequence number the SYN-ACK carried. SACK
  // stays off, as that SYN-ACK did not offer it.
  const TcpFlowSetup setup{.tuple = tuple,
                           .serial = next_serial_++,
                           .mss = choices[index],
                           .send_mss = choices[index],
                           .shift = shift,
                           .sack_permitted = false,
                           .peer_isn = peer_isn,
                           .isn = cookie,
                           .max_segment_payload = max_segment_payload_,
                           .handshake_timed = false};
  auto flow = make_flow(setup);
  // The SYN-ACK went out long ago, made from the cookie.
  discarded_.clear();
  flow->start(clock_.now(), discarded_);
  discarded_.clear();
  // This ACK completes the handshake, and its answer goes to the real `out`, unlike the output of
  // start() above.
  flow->on_segment(ack, clock_.now(), out);
  // May pass kMaxHalfOpenFlows for a moment; after_event() takes it back once the ACK has moved
  // the flow on.
  ++half_open_;
  auto [it, inserted] = flows_.insert_or_assign(tuple, std::move(flow));
  return after_event(it, true);
}

std::uint32_t TcpStack::cookie_mac(const FourTuple& tuple, std::uint32_t peer_isn, std::uint64_t period,
                                   std::uint32_t fields) const {
  std::uint64_t h = mix64(cookie_key_[0] ^ (std::uint64_t{tuple.application.address} << 32 | tuple.remote.address));
  // The two ports and the ISN fill the 64 bits exactly, so none overlaps another.
  h = mix64(h ^ (std::uint64_t{tuple.application.port} << 48 | std::uint64_t{tuple.remote.port} << 32 | peer_isn));
  h = mix64(h ^ cookie_key_[1] ^ (period << kCookieFieldBits | fields));
  // Shifting by 41 keeps the top 23 bits, just what fits above the 9 field bits of the cookie.
  return static_cast<std::uint32_t>(h >> (32 + kCookieFieldBits));
}

std::uint64_t TcpStack::cookie_period() const {
  const auto since = clock_.now().time_since_epoch();
  // Whole periods since the clock's epoch: 20 seconds is period 2. Times before the epoch count as
  // period 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, since / kCookiePeriod));
}

// A SYN asking for segments below kMinimumMss is refused as a closed port
// would refuse it (RFC 9293 3.10.7.1), so its connect fails at once.
void TcpStack::refuse(const Ipv4Packet& ip, const TcpHeader& tcp, std::vector<platform::TunPacket>& out) {
  // The SYN itself takes one sequence number, so a SYN at 1000 without data is acknowledged with
  // 1001; a connecting host accepts the reset by that number.
  const TcpSegment reset{.from = {ip.destination, tcp.destination_port},
                         .to = {ip.source, tcp.source_port},
                         .sequence = 0,
                         .acknowledgement = tcp.sequence + 1 + static_cast<std::uint32_t>(tcp.payload.size()),
                         .flags = tcp_flag::kRst | tcp_flag::kAck,
                         .window = 0};
  out.push_back(platform::make_tun_packet(build_tcp_segment(reset)));
}

void TcpStack::start_offer(std::vector<platform::TunPacket>& out) {
  (void)out;
  // The flow is already in the table and stays there; only the means to discard it is dropped.
  offer_.reset();
}

// Whoever accepts connections has gone: the application, which counts
// itself connected, is reset.
void TcpStack::discard_offer(std::vector<platform::TunPacket>& out) {
  if (!offer_) return;
  const Offer offer = *offer_;
  offer_.reset();
  auto it = flows_.find(offer.tuple);
  // The flow may have ended since the offer, or its four-tuple may belong to a newer connection
  // with another serial.
  if (it == flows_.end() || it->second->serial() != offer.serial) return;
  it->second->pipe().abort();
  // Serves the abort at once, so the reset goes out with this call. The wake-up that abort()
  // queues may later find no such flow and is then skipped.
  it->second->on_client(clock_.now(), out);
  (void)after_event(it, false);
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
    const bool was_half_open = flow.state() == TcpFlowState::SynReceived;
    flow.on_client(now, out);
    (void)after_event(it, was_half_open);
  }
}

void TcpStack::on_timers(std::vector<platform::TunPacket>& out) {
  const time_point now = clock_.now();
  while (!timers_.empty() && timers_.top().when <= now) {
    const Timer timer = timers_.top();
    timers_.pop();
    auto it = flows_.find(timer.tuple);
    // The queue cannot remove entries from its middle, so timers of ended flows stay until they
    // come up and are dropped here.
    if (it == flows_.end() || it->second->serial() != timer.serial) continue;
    TcpFlow& flow = *it->second;
    // A flow may have several entries if its deadline moved earlier. Only the one last armed
    // clears the mark; an older one still calls on_timer(), possibly ahead of the flow's deadline.
    if (flow.armed == timer.when) flow.armed.reset();
    const bool was_half_open = flow.state() == TcpFlowState::SynReceived;
    // A deadline still at or before `now` afterwards is queued again and served in this same loop,
    // so on_timer() has to move it on for the loop to end.
    flow.on_timer(now, out);
    (void)after_event(it, was_half_open);
  }
}

std::optional<TcpStack::time_point> TcpStack::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.top().when;
}

void TcpStack::set_wakeup_notify(std::function<void()> notify) { wakeups_->set_notify(std::move(notify)); }

void TcpStack::end_all() {
  offer_.reset();
  // Wake-ups already queued are left alone: `next_serial_` is not reset, so they cannot match a
  // later flow.
  for (auto& [tuple, flow] : flows_) flow->end();
  flows_.clear();
  half_open_ = 0;
  timers_ = {};
}

const TcpFlow* TcpStack::find(const FourTuple& tuple) const {
  auto it = flows_.find(tuple);
  // The pointer survives growth of the table, but not the removal of the flow.
  return it == flows_.end() ? nullptr : it->second.get();
}

// Run after a flow has reacted to an event. It may erase the flow, so callers must not use the
// iterator afterwards.
std::optional<AcceptedConnection> TcpStack::after_event(FlowTable::iterator it, bool was_half_open) {
  TcpFlow& flow = *it->second;
  const TcpFlowState state = flow.state();
  // Done before the release below, so a flow that dies in its handshake also gives its place back.
  if (was_half_open && state != TcpFlowState::SynReceived) --half_open_;
  if (state == TcpFlowState::Released) {
    flows_.erase(it);
    return std::nullopt;
  }
  std::optional<AcceptedConnection> accepted;
  if (was_half_open && state != TcpFlowState::SynReceived) {
    offer_ = Offer{flow.tuple(), flow.serial()};
    accepted = AcceptedConnection{flow.shared_pipe(), flow.tuple().application, flow.tuple().remote};
  }
  const std::optional<time_point> when = flow.deadline();
  // An earlier entry already covers a later deadline: armed for 100 ms and moved to 300 ms,
  // nothing is pushed, and the timer at 100 ms leads back here to arm 300. A move to 50 ms pushes
  // a second entry.
  if (!when || (flow.armed && *flow.armed <= *when)) return accepted;
  flow.armed = when;
  timers_.push(Timer{*when, flow.tuple(), flow.serial()});
  return accepted;
}

void TcpStack::erase(const FourTuple& tuple, bool by_reset) {
  auto it = flows_.find(tuple);
  if (it == flows_.end()) return;
  // This path does not go through after_event(), so the count is corrected here while the state
  // can still be read.
  if (it->second->state() == TcpFlowState::SynReceived) --half_open_;
  if (by_reset) it->second->end_by_reset();
  else it->second->end();
  flows_.erase(it);
}

}  // namespace vorn::tun
