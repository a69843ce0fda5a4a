#include "client/tunmode/udp_flow_parts.hpp"

#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"

namespace vorn::client {

FlowReplies::Outcome FlowReplies::send(const tun::Ipv4Endpoint& remote, base::ByteSpan payload) {
  auto it = senders_.find(key(remote));
  if (it == senders_.end() || !it->second->is_open()) {
    base::transport_counters().add(base::Counter::tun_udp_replies_dropped);
    return Outcome::Closed;
  }
  if (!it->second->send(payload)) {
    base::transport_counters().add(base::Counter::tun_udp_replies_dropped);
    return it->second->is_open() ? Outcome::Dropped : Outcome::Closed;
  }
  base::transport_counters().add(base::Counter::tun_udp_replies_sent);
  base::transport_counters().add(base::Counter::data_bytes_received, payload.size());
  return Outcome::Sent;
}

FlowReplies::Outcome FlowReplies::fragmentation_needed(const tun::Ipv4Endpoint& remote, std::size_t payload_length,
                                                       std::uint16_t mtu) {
  auto it = senders_.find(key(remote));
  if (it == senders_.end() || !it->second->is_open()) return Outcome::Closed;
  return it->second->send_fragmentation_needed(payload_length, mtu) ? Outcome::Sent : Outcome::Dropped;
}

asio::awaitable<void> IdleWatch::run() {
  while (!stopped_) {
    const auto due = last_ + limit_;
    if (std::chrono::steady_clock::now() >= due) co_return;
    timer_.expires_at(due);
    co_await timer_.async_wait(base::use_tuple);
  }
}

}  // namespace vorn::client
