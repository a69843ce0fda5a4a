// The virtual layer-3 adapter of TUN mode, seen as two packet queues: what
// the system sends into the adapter comes out of `inbound`, and what is sent
// into `outbound` reaches the system as if it came from the network. Packets
// are whole IP datagrams with no link-layer header; where the system offers
// segmentation offload, TCP segments run up to 64 KiB both ways (see
// `segment_offload`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/tun_packet.hpp"

namespace vorn::platform {

using TunPacketChannel = asio::experimental::concurrent_channel<void(asio::error_code, TunPacket)>;

// Each queue holds this many packets. A full inbound queue drops the newest
// packet; a full outbound queue makes its senders wait.
inline constexpr std::size_t kTunQueueCapacity = 32768;
// ... and the inbound packets read and not yet let go of hold at most this
// many bytes (with segmentation offload one packet runs to 64 KiB); beyond
// it, new ones are dropped as for a full queue.
inline constexpr std::size_t kTunInboundByteLimit = 64 * 1024 * 1024;

// How the adapter was obtained, in the words the open line prints.
enum class TunOpenOutcome { ReusedLeftover, Created, ReusedAfterCreateFailed, CreatedFresh };
std::string_view tun_open_outcome_label(TunOpenOutcome outcome);

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual const std::string& name() const = 0;
  // The system's interface index of the adapter.
  virtual unsigned index() const = 0;
  // Windows: the adapter's interface LUID; zero elsewhere.
  virtual std::uint64_t luid() const { return 0; }
  virtual TunOpenOutcome outcome() const = 0;
  // The largest TCP payload an outbound packet may carry when it names its
  // segment size (the system cuts it); 0 when every packet must fit the
  // MTU. Inbound TCP segments may then be as long, their checksums complete.
  virtual std::uint32_t segment_offload() const { return 0; }
  // Receiving ends with an error once the adapter has gone.
  virtual TunPacketChannel& inbound() = 0;
  // Sending fails once the adapter has gone; the packet is then not sent.
  virtual TunPacketChannel& outbound() = 0;
  // Stops both directions at once; packets still queued are dropped.
  // Idempotent.
  virtual void close() = 0;
};

// Opens the adapter `name`, or creates it. `recreate` asks for a fresh
// adapter even when one of that name exists. Errors are display texts.
base::Result<std::shared_ptr<TunDevice>, std::string> open_tun_device(asio::any_io_executor executor,
                                                                      std::string_view name, bool recreate);

}  // namespace vorn::platform
