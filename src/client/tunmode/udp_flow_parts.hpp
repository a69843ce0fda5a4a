// What every UDP flow worker uses whatever its path: its datagram queue, the
// way back to the application, and the idle clock that ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>

#include "base/bytes.hpp"
#include "tun/ingress_loop.hpp"

namespace vorn::client {

inline constexpr std::size_t kUdpFlowQueueCapacity = 256;
using UdpFlowQueue = asio::experimental::concurrent_channel<void(asio::error_code, tun::UdpIngressItem)>;

// An established flow's way to take a datagram straight from the
// dispatcher's call, past its queue: open only while the flow's uplink waits
// on an empty queue, and only where the dispatcher and the flow share one
// strand. A datagram it does not take goes on the queue, and the lane stays
// shut until the flow has drained it, so a flow's datagrams keep their order.
class UdpFlowLane {
 public:
  // True when the datagram was taken (sent, or dropped as the flow's own
  // path would); false when it must take the queue.
  using Send = std::function<bool(const tun::UdpIngressItem&)>;

  void attach(Send send) { send_ = std::move(send); }
  void detach() {
    send_ = nullptr;
    waiting_ = false;
  }
  void set_waiting(bool waiting) { waiting_ = waiting && send_ != nullptr; }
  bool waiting() const { return waiting_; }
  bool try_send(const tun::UdpIngressItem& item) {
    if (!waiting_) return false;
    if (send_(item)) return true;
    waiting_ = false;
    return false;
  }

 private:
  Send send_;
  bool waiting_ = false;
};

// The reply senders a flow has seen, by the remote endpoint the application
// addressed: replies are written as coming from there.
class FlowReplies {
 public:
  enum class Outcome { Sent, Dropped, Closed };

  void remember(const tun::UdpIngressItem& item) { senders_[key(item.destination)] = item.reply; }
  bool knows(const tun::Ipv4Endpoint& remote) const { return senders_.count(key(remote)) != 0; }
  std::size_t size() const { return senders_.size(); }

  // One reply datagram, counted as sent (with its bytes) or dropped. Closed:
  // the adapter's queue for it is gone.
  Outcome send(const tun::Ipv4Endpoint& remote, base::ByteSpan payload);
  Outcome fragmentation_needed(const tun::Ipv4Endpoint& remote, std::size_t payload_length, std::uint16_t mtu);

 private:
  static std::uint64_t key(const tun::Ipv4Endpoint& e) { return (std::uint64_t{e.address} << 16) | e.port; }
  // Few entries per flow, and each is the application's own choice.
  std::unordered_map<std::uint64_t, std::shared_ptr<tun::UdpReplySender>> senders_;
};

// The flow's inactivity limit. Every datagram either way touches it; run()
// returns once the flow has been silent for the limit, or stop() was called.
class IdleWatch {
 public:
  IdleWatch(asio::any_io_executor executor, std::chrono::steady_clock::duration limit)
      : timer_(executor), limit_(limit), last_(std::chrono::steady_clock::now()) {}

  void touch() { last_ = std::chrono::steady_clock::now(); }
  void set_limit(std::chrono::steady_clock::duration limit) { limit_ = limit; }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool stopped() const { return stopped_; }
  asio::awaitable<void> run();

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration limit_;
  std::chrono::steady_clock::time_point last_;
  bool stopped_ = false;
};

}  // namespace vorn::client
