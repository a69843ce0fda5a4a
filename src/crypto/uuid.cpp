/*
 * Turns UUID text into 16 bytes in one pass, counting hex digits and skipping hyphens.
 */
#include "crypto/uuid.hpp"

namespace vorn::crypto {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Uuid, InvalidUuid> parse_uuid(std::string_view text) {
  Uuid out{};
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    int v = hex_value(c);
    if (v < 0 || digits >= 32) return base::fail(InvalidUuid{});
    std::size_t i = digits / 2;
    // An even digit sets the high half, an odd one adds the low half: "a7" gives 0xA0, then 0xA0 |
    // 7 = 0xA7. The limit of 32 digits keeps i within 0..15.
    out[i] = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : out[i] | v);
    ++digits;
  }
  if (digits != 32) return base::fail(InvalidUuid{});
  return out;
}

}  // namespace vorn::crypto
