/*
 * Renders a target and its port as text for display, escaping names on the way so that control
 * bytes never reach the output raw.
 */
#include "client/tunmode/game_target.hpp"

namespace vorn::client::tunmode {

void append_printable(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // A newline comes out as \x0a. Bytes from 0x80 up pass unchanged, so UTF-8 names stay
    // readable.
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += c;
    }
  }
}

std::string format_target(const GameTarget& target, std::uint16_t port) {
  std::string out;
  if (const auto* v4 = std::get_if<asio::ip::address_v4>(&target)) {
    out = v4->to_string();
  } else if (const auto* v6 = std::get_if<asio::ip::address_v6>(&target)) {
    out = "[" + v6->to_string() + "]";
  } else {
    const auto name = std::get<std::string_view>(target);
    // Room for the colon and up to five port digits, as in 65535; escapes may still make the
    // string grow.
    out.reserve(name.size() + 6);
    append_printable(out, name);
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace vorn::client::tunmode
