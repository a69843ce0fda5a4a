// The UDP side of the stack: which datagrams from the adapter are served at
// all, and the table of UDP flows by four-tuple. A flow lives while its
// application keeps sending at least once a minute and its reply queue is
// open; its reply queue carries payloads back to the application.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "tun/four_tuple.hpp"
#include "tun/ip_packet.hpp"

namespace vorn::tun {

enum class UdpVerdict {
  Serve,
  Drop,         // loopback destinations: dropped without a trace
  DropCounted,  // multicast, broadcast and local discovery: counted
};

// By the addresses and ports as they appear on the wire.
UdpVerdict classify_udp(Ipv4Address destination, std::uint16_t destination_port);

// Keys of the ingress loop's throttled UDP lines (one per key per 10 s): a
// burst or a chatty discovery service repeats them per datagram.
namespace udp_log_key {
inline constexpr std::string_view kIngressQueueFull = "tun_udp_ingress_queue_full";
inline constexpr std::string_view kLocalDiscoveryDrop = "tun_udp_local_discovery_drop";
}  // namespace udp_log_key

inline constexpr auto kUdpFlowIdle = std::chrono::seconds(60);
inline constexpr auto kUdpSweepInterval = std::chrono::seconds(10);
// Replies longer than this are cut: the most one IPv4 datagram carries.
inline constexpr std::size_t kMaxUdpReplyPayload = 65507;

// Reply: anything with is_open() and close() (the reply queue).
template <typename Reply>
class UdpFlowTable {
 public:
  using time_point = base::Clock::time_point;

  // The flow of `tuple`, its time of last datagram now `now`; a new one
  // (made by `make`) when there was none or its reply queue had closed.
  template <typename Make>
  std::shared_ptr<Reply> touch(const FourTuple& tuple, time_point now, Make make) {
    auto it = flows_.find(tuple);
    if (it != flows_.end() && it->second.reply->is_open()) {
      it->second.last = now;
      return it->second.reply;
    }
    if (it != flows_.end()) it->second.reply->close();
    std::shared_ptr<Reply> reply = make();
    flows_.insert_or_assign(tuple, Entry{now, reply});
    return reply;
  }

  // Removes (and closes) every flow silent for a minute or more, or whose
  // reply queue has closed.
  void sweep(time_point now) {
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (now - it->second.last >= kUdpFlowIdle || !it->second.reply->is_open()) {
        it->second.reply->close();
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void close_all() {
    for (auto& [tuple, entry] : flows_) entry.reply->close();
    flows_.clear();
  }

  std::size_t size() const { return flows_.size(); }

 private:
  struct Entry {
    time_point last;
    std::shared_ptr<Reply> reply;
  };
  std::unordered_map<FourTuple, Entry, FourTupleHash> flows_;
};

}  // namespace vorn::tun
