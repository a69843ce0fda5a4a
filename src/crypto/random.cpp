/*
 * Fills a buffer from OpenSSL's random generator, piece by piece, and returns only once every byte
 * is written.
 */
#include "crypto/random.hpp"

#include <cstdlib>
#include <limits>

#include <openssl/rand.h>

#include "base/output.hpp"

namespace vorn::crypto {

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its count as an int, so a larger span is served in several rounds.
    std::size_t n = out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                        ? static_cast<std::size_t>(std::numeric_limits<int>::max())
                        : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      base::err_line("fatal: system random source failed");
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace vorn::crypto
