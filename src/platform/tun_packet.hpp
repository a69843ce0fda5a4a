// One IP datagram as the adapter and the TUN stack pass it around: shared
// and immutable, so a segment can wait in its flow's retransmission queue and
// on the adapter's queue without a second copy. A TCP segment longer than the
// path takes says where the adapter may cut its payload (`segment_size`): an
// adapter with segmentation offload hands it on whole, others never get one.
// A packet the device checksummed itself (the kernel left it partial) says
// so, and the stack does not sum it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/bytes.hpp"

namespace vorn::platform {

class TunPacket {
 public:
  TunPacket() = default;
  TunPacket(std::nullptr_t) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a datagram is a packet.
  TunPacket(std::shared_ptr<const base::Bytes> bytes, std::uint16_t segment_size = 0,
            bool transport_checksum_verified = false)
      : bytes_(std::move(bytes)),
        segment_size_(segment_size),
        transport_checksum_verified_(transport_checksum_verified) {}

  const base::Bytes& operator*() const { return *bytes_; }
  const base::Bytes* operator->() const { return bytes_.get(); }
  const base::Bytes* get() const { return bytes_.get(); }
  explicit operator bool() const { return bytes_ != nullptr; }
  bool operator==(std::nullptr_t) const { return bytes_ == nullptr; }
  void reset() { *this = TunPacket(); }
  // The TCP payload size it may be cut into; 0 for a datagram sent as is.
  std::uint16_t segment_size() const { return segment_size_; }
  bool transport_checksum_verified() const { return transport_checksum_verified_; }

 private:
  std::shared_ptr<const base::Bytes> bytes_;
  std::uint16_t segment_size_ = 0;
  bool transport_checksum_verified_ = false;
};

inline TunPacket make_tun_packet(base::Bytes bytes, std::uint16_t segment_size = 0,
                                 bool transport_checksum_verified = false) {
  return TunPacket(std::make_shared<const base::Bytes>(std::move(bytes)), segment_size, transport_checksum_verified);
}

}  // namespace vorn::platform
