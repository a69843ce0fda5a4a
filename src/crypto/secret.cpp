/*
 * Overwrites a byte range through OPENSSL_cleanse, and skips empty ranges.
 */
#include "crypto/secret.hpp"

#include <openssl/crypto.h>

namespace vorn::crypto {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vorn::crypto
