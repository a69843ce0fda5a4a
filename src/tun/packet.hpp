// One IP datagram as the stack and the adapter pass it: shared and
// immutable, so a segment can wait in its flow's retransmission queue and on
// the adapter's queue without a second copy. A TCP segment longer than the
// path takes says where the adapter may cut its payload (`segment_size`):
// an adapter with segmentation offload hands it on whole, others never get
// one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/bytes.hpp"

namespace vorn::tun {

class Packet {
 public:
  Packet() = default;
  Packet(std::nullptr_t) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a datagram is a packet.
  Packet(std::shared_ptr<const base::Bytes> bytes, std::uint16_t segment_size = 0)
      : bytes_(std::move(bytes)), segment_size_(segment_size) {}

  const base::Bytes& operator*() const { return *bytes_; }
  const base::Bytes* operator->() const { return bytes_.get(); }
  explicit operator bool() const { return bytes_ != nullptr; }
  void reset() { *this = Packet(); }
  // The TCP payload size it may be cut into; 0 for a datagram sent as is.
  std::uint16_t segment_size() const { return segment_size_; }

 private:
  std::shared_ptr<const base::Bytes> bytes_;
  std::uint16_t segment_size_ = 0;
};

inline Packet make_packet(base::Bytes bytes, std::uint16_t segment_size = 0) {
  return Packet(std::make_shared<const base::Bytes>(std::move(bytes)), segment_size);
}

}  // namespace vorn::tun
