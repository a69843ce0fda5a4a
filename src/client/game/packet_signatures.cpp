#include "client/game/packet_signatures.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorn::client::game {
namespace {

constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
constexpr std::size_t kStunHeaderSize = 20;
constexpr std::array<std::uint8_t, 16> kRakNetOfflineMagic{0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                           0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

bool magic_at(base::ByteSpan payload, std::size_t offset) {
  base::ByteReader r(payload);
  base::ByteSpan magic;
  return r.skip(offset) && r.get_bytes(kRakNetOfflineMagic.size(), magic) &&
         std::equal(magic.begin(), magic.end(), kRakNetOfflineMagic.begin());
}

}  // namespace

// RFC 8489 section 5: the top two bits are zero, the length counts 4-byte
// aligned attributes after the 20-byte header, then the magic cookie.
bool is_stun(base::ByteSpan payload) {
  base::ByteReader r(payload);
  std::uint16_t type = 0, length = 0;
  std::uint32_t cookie = 0;
  if (payload.size() < kStunHeaderSize || !r.get_u16be(type) || !r.get_u16be(length) || !r.get_u32be(cookie))
    return false;
  return (type >> 8) < 64 && length % 4 == 0 && std::size_t{length} + kStunHeaderSize <= payload.size() &&
         cookie == kStunMagicCookie;
}

// A DTLS record header: content type 20..23, version 0xFEFD (1.2) or 0xFEFF (1.0).
bool is_dtls(base::ByteSpan payload) {
  base::ByteReader r(payload);
  std::uint8_t type = 0, major = 0, minor = 0;
  if (!r.get_u8(type) || !r.get_u8(major) || !r.get_u8(minor)) return false;
  return type >= 20 && type <= 23 && major == 0xFE && (minor == 0xFD || minor == 0xFF);
}

// Discord's voice IP discovery: type 1 (request) or 2 (response), length 70.
bool is_discord_ip_discovery(base::ByteSpan payload) {
  base::ByteReader r(payload);
  std::uint8_t zero = 0, type = 0;
  std::uint16_t length = 0;
  if (payload.size() != 74 || !r.get_u8(zero) || !r.get_u8(type) || !r.get_u16be(length)) return false;
  return zero == 0 && (type == 1 || type == 2) && length == 70;
}

// Unconnected ping (0x01, 0x02) carries the magic after an 8-byte time;
// open-connection requests and replies (0x05..0x08) carry it right away.
bool is_raknet_offline(base::ByteSpan payload) {
  base::ByteReader r(payload);
  std::uint8_t id = 0;
  if (!r.get_u8(id)) return false;
  if (id >= 5 && id <= 8) return payload.size() > 16 && magic_at(payload, 1);
  if (id == 1 || id == 2) return payload.size() >= 25 && magic_at(payload, 9);
  return false;
}

// Server queries: A2S_INFO 'T', A2S_PLAYER 'U', A2S_RULES 'V', challenge 'W'
// and its answer 'A', each after the connectionless header FF FF FF FF.
bool is_valve_connectionless_query(base::ByteSpan payload) {
  base::ByteReader r(payload);
  std::uint32_t header = 0;
  std::uint8_t kind = 0;
  if (!r.get_u32be(header) || !r.get_u8(kind) || header != 0xFFFFFFFF) return false;
  return kind == 'A' || kind == 'T' || kind == 'U' || kind == 'V' || kind == 'W';
}

}  // namespace vorn::client::game
