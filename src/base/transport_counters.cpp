/*
 * Holds the single shared counter set, whose first construction C++ makes thread-safe.
 */
#include "base/transport_counters.hpp"

namespace vorn::base {

static_assert(static_cast<std::size_t>(Counter::data_bytes_received) + 1 == kCounterCount);

TransportCounters& transport_counters() {
  static TransportCounters counters;
  return counters;
}

}  // namespace vorn::base
