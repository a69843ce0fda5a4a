// Hex text to bytes and back, for known-answer tables.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace vorn::test {

// Expects hex digits only, in either case; an odd last digit is dropped. For "1F", v gives 1 and
// 15, since 'F' | 0x20 is 'f', and the byte is 0x1f.
inline base::Bytes unhex(std::string_view s) {
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(v(s[i]) << 4 | v(s[i + 1])));
  return out;
}

inline std::string hex(base::ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out.push_back(d[x >> 4]);
    out.push_back(d[x & 15]);
  }
  return out;
}

}  // namespace vorn::test
