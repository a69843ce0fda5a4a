/*
 * Fills the 26 bytes at fixed offsets and masks them in place afterwards; since XOR undoes itself,
 * a second call with the same mask restores the plain bytes.
 */
#include "cloak/auth_message.hpp"

#include <algorithm>

namespace vorn::cloak {

AuthMessage build_auth_message(const crypto::Uuid& uuid, std::chrono::system_clock::time_point now) {
  AuthMessage m{};
  m[0] = 0x01;
  std::copy(uuid.begin(), uuid.end(), m.begin() + 1);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t t = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  // Lowest byte first: t = 0x0102 puts 0x02 at offset 17 and 0x01 at 18.
  for (std::size_t i = 0; i < 8; ++i) m[17 + i] = static_cast<std::uint8_t>(t >> (8 * i));
  m[25] = 0x00;
  return m;
}

void mask_auth_message(AuthMessage& message, base::ByteSpan mask) {
  const std::size_t n = std::min(message.size(), mask.size());
  for (std::size_t i = 0; i < n; ++i) message[i] ^= mask[i];
}

}  // namespace vorn::cloak
