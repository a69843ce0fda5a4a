// One IP datagram as the stack hands it to the adapter: shared and
// immutable, so a segment can wait in its flow's retransmission queue and on
// the adapter's queue without a second copy.
#pragma once

#include <memory>

#include "base/bytes.hpp"

namespace vorn::tun {

using Packet = std::shared_ptr<const base::Bytes>;

inline Packet make_packet(base::Bytes bytes) { return std::make_shared<const base::Bytes>(std::move(bytes)); }

}  // namespace vorn::tun
