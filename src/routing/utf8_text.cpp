/*
 * Checks that text is well-formed UTF-8 and trims white space from both ends, working on the raw
 * bytes. The checker stops at the first bad sequence and describes it. The trimmer validates
 * nothing: it takes sequence lengths and code points from the bytes as they are, so text has to
 * pass the checker first.
 */
#include "routing/utf8_text.hpp"

#include <cstdint>

namespace vorn::routing {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the well-formed sequence at s[0..len).
std::uint32_t decode(const std::uint8_t* s, std::size_t len) {
  if (len == 1) return s[0];
  // The mask drops the length marker of the lead byte. For len 3 it is 0x7F >> 3 = 0x0F, so E2 80
  // 83 gives 0x2, then 0x80, then 0x2003.
  std::uint32_t cp = s[0] & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[k] & 0x3Fu);
  return cp;
}

std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

std::optional<std::string> describe_utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t len) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
  };
  auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };

  while (i < n) {
    std::uint8_t first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Allowed range of the second byte per lead byte (RFC 3629 table).
    std::uint8_t lo = 0x80, hi = 0xBF;
    std::size_t width;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      // A smaller second byte would be an overlong form of a value below U+0800.
      if (first == 0xE0) lo = 0xA0;
      // ED A0 and above would encode the surrogates U+D800 to U+DFFF.
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      // F4 90 would already lie beyond U+10FFFF.
      if (first == 0xF4) hi = 0x8F;
    } else {
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      // The first k bytes were acceptable: E2 82 41 reports 2 bytes.
      if (!is_continuation(s[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = sequence_length(s[begin]);
    if (begin + len > end || !is_white_space(decode(s + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(s[start])) --start;
    if (!is_white_space(decode(s + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vorn::routing
