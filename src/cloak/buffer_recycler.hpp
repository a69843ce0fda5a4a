// Spare record-sized byte buffers, kept per thread, so the data path does not
// allocate, zero-fill and hand back a fresh 16 KiB vector for every chunk it
// moves. Buffers of other sizes are simply dropped; nothing is shared across threads.
#pragma once

#include <cstddef>

#include "base/bytes.hpp"

namespace vorn::cloak {

// A buffer of exactly `size` bytes whose contents are unspecified: the
// caller overwrites them.
base::Bytes take_buffer(std::size_t size);
// Hands a buffer back for a later take_buffer on this thread. Its contents
// are discarded; buffers too small or too large to be worth keeping are freed.
void recycle_buffer(base::Bytes&& buffer);

}  // namespace vorn::cloak
