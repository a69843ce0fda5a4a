/*
 * Joins two bytes from crypto::fill_random into one 16-bit ID, first byte high.
 */
#include "dns/query_id.hpp"

#include <array>

#include "crypto/random.hpp"

namespace vorn::dns {

std::uint16_t random_query_id() {
  std::array<std::uint8_t, 2> b;
  crypto::fill_random(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace vorn::dns
