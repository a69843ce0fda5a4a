/*
 * Copies outside text into an output line one unit at a time: printable ASCII as is, a well-formed
 * multi-byte UTF-8 sequence whole, and anything else as one escaped byte.
 */
#include "base/printable.hpp"

#include "base/utf8.hpp"

namespace vorn::base {
namespace {

void append_escaped(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0f];
}

// Length of the UTF-8 sequence a lead byte announces (0 for a byte that
// cannot start one).
std::size_t sequence_length(unsigned char lead) {
  // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

void append_printable(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out += text[i++];
      continue;
    }
    if (b >= 0x80) {
      std::size_t len = sequence_length(b);
      // C1 controls are valid UTF-8 (C2 80 to C2 9F), so the validity check alone would let them
      // through.
      bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (len != 0 && !c1 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
    }
    // Consumes one byte only, so scanning resumes right after it: E2 41 gives \xe2A, keeping the
    // A.
    append_escaped(out, b);
    ++i;
  }
}

std::string format_host_port(std::string_view name, std::uint16_t port) {
  std::string out;
  out.reserve(name.size() + 6);
  append_printable(out, name);
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string format_host_port(const asio::ip::address& ip, std::uint16_t port) {
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(port);
}

}  // namespace vorn::base
