#include "dns/query_id.hpp"

#include <random>

#include <openssl/rand.h>

namespace vorn::dns {

std::uint16_t random_query_id() {
  unsigned char b[2];
  if (RAND_bytes(b, sizeof b) == 1) return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  // The OS source behind random_device is still unpredictable if OpenSSL's
  // generator could not be seeded.
  std::random_device rd;
  return static_cast<std::uint16_t>(rd());
}

}  // namespace vorn::dns
