/*
 * Builds a quoted, single-line form of a message, one byte at a time.
 */
#include "base/debug_text.hpp"

#include <cstdio>

namespace vorn::base {

std::string debug_quoted(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 2);
  out.push_back('"');
  for (char ch : message) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vorn::base
