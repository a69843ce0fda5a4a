// One IP datagram as the adapter and the TUN stack pass it around: shared
// and immutable, so a packet can wait on the adapter's queue and in a batch
// without a second copy.
#pragma once

#include <memory>

#include "base/bytes.hpp"

namespace vorn::platform {

using TunPacket = std::shared_ptr<const base::Bytes>;

inline TunPacket make_tun_packet(base::Bytes bytes) { return std::make_shared<const base::Bytes>(std::move(bytes)); }

}  // namespace vorn::platform
