// The ingress loop: the one task that owns the stack. It takes packets from
// the adapter and dispatches them (TCP to the connection table, UDP to the
// UDP flows), runs the flows' timers and their clients' wake-ups, and hands
// every packet the stack sends to the adapter, waiting for room there. New
// connections go to the accept queue (the loop waits while it is full);
// datagrams to the UDP ingress queue (dropped and counted when it is full)
// or, given a handler for them, to it directly.
// It runs until the adapter's inbound queue ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "tun/ip_packet.hpp"
#include "platform/tun_packet.hpp"
#include "tun/tcp_stack.hpp"

namespace vorn::tun {

using PacketChannel = asio::experimental::concurrent_channel<void(asio::error_code, platform::TunPacket)>;

inline constexpr std::size_t kAcceptQueueCapacity = 1024;
inline constexpr std::size_t kUdpIngressQueueCapacity = 2048;
// Replies a UDP flow holds for the adapter before it drops new ones, as a
// socket's buffer would.
inline constexpr std::size_t kUdpReplyQueueCapacity = 1024;

inline constexpr std::string_view kAdapterClosed = "tun adapter closed";

// The way back to the application of one UDP flow: each payload sent here
// becomes a datagram from the remote endpoint to the application's.
class UdpReplySender {
 public:
  // A payload for the application, or (next_hop_mtu set) word that a
  // datagram of `oversized_length` bytes it sent could not be carried.
  struct Reply {
    base::Bytes payload;
    std::uint16_t next_hop_mtu = 0;
    std::size_t oversized_length = 0;
  };
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Reply)>;
  // With `adapter`, each reply is built where it is sent and goes straight
  // onto the adapter's outbound queue (no task of the loop's in between;
  // one flow's replies keep their order there); without, onto `channel()`.
  UdpReplySender(asio::any_io_executor executor, Ipv4Endpoint remote, Ipv4Endpoint application,
                 PacketChannel* adapter = nullptr);

  // Queues without waiting; false when the queue is full or closed.
  bool send(base::ByteSpan payload);
  // An ICMP fragmentation-needed message from the remote to the application.
  bool send_fragmentation_needed(std::size_t payload_length, std::uint16_t next_hop_mtu);
  bool is_open() const;
  void close();

  Ipv4Endpoint remote() const { return remote_; }
  Ipv4Endpoint application() const { return application_; }
  Channel& channel() { return channel_; }

 private:
  const Ipv4Endpoint remote_;
  const Ipv4Endpoint application_;
  Channel channel_;  // its open state is the sender's, with an adapter too
  PacketChannel* adapter_;
};

struct UdpIngressItem {
  base::Bytes payload;
  Ipv4Endpoint destination;
  Ipv4Endpoint source;
  std::shared_ptr<UdpReplySender> reply;
};

using AcceptChannel = asio::experimental::concurrent_channel<void(asio::error_code, AcceptedConnection)>;
using UdpIngressChannel = asio::experimental::concurrent_channel<void(asio::error_code, UdpIngressItem)>;

struct IngressQueues {
  PacketChannel& device_inbound;
  PacketChannel& device_outbound;
  AcceptChannel& accept;
  UdpIngressChannel& udp;
  // When set, each datagram is handed to it from the loop itself (on the
  // loop's strand, no queue in between) instead of to `udp`.
  std::function<void(UdpIngressItem)> udp_inline = {};
};

// Runs on the calling coroutine's executor, which must be a strand (or a
// single thread); returns the text of why it ended. `max_segment_payload`: what
// the adapter's segmentation offload takes (TunDevice::segment_offload).
asio::awaitable<std::string> run_ingress_loop(IngressQueues queues, std::uint16_t mtu, const base::Clock& clock,
                                              std::uint32_t max_segment_payload = 0);

}  // namespace vorn::tun
