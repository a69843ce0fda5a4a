/*
 * Hashes a namespace UUID followed by a name with SHA-1 and shapes the first 16 of the 20 digest
 * bytes into a UUID, which can then be printed as text. The hash takes the input's whole 64-byte
 * blocks in place, then one or two padded blocks built on the stack, and carries five running
 * words from block to block. No state outlives a call, so equal input gives equal output.
 */
#include "platform/name_uuid.hpp"

#include <cstring>

namespace vorn::platform {
namespace {

// `n` must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit value.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void sha1_block(std::uint32_t (&h)[5], const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Each byte is widened before its shift, and the first lands highest, so the machine's own
    // byte order does not matter.
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f = 0, k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t rest = data.size();
  for (; rest >= 64; rest -= 64, bytes += 64) sha1_block(h, bytes);
  // The last block(s): the rest, a one bit, zeros, the length in bits.
  std::uint8_t tail[128] = {};
  std::memcpy(tail, bytes, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes: 55 left over still fill one block (55 + 9 =
  // 64), 56 take a second.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t off = 0; off < tail_size; off += 64) sha1_block(h, tail + off);
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
  return out;
}

Uuid name_uuid(const Uuid& name_space, std::string_view name) {
  // The namespace goes in as its 16 raw bytes, not as its printed text.
  std::string input(reinterpret_cast<const char*>(name_space.data()), name_space.size());
  input.append(name);
  const auto digest = sha1(input);
  Uuid uuid{};
  std::memcpy(uuid.data(), digest.data(), uuid.size());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x50);  // version 5
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0x0F];
  }
  return out;
}

}  // namespace vorn::platform
