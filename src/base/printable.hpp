// The one formatter for text that came from outside (a SOCKS5 or HTTP host,
// a DNS name, a process name) on its way into an output line: control
// characters and bytes that are not well-formed UTF-8 are written as \xNN, so
// such text can neither split or forge a line nor reach the terminal as an
// escape sequence. Everything else passes unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace vorn::base {

// Appends `text` to `out`, escaping C0 controls, DEL, C1 controls (U+0080 to
// U+009F) and every byte of an ill-formed UTF-8 sequence.
void append_printable(std::string& out, std::string_view text);

inline std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable(out, text);
  return out;
}

// A destination as lines show it: "name:port" with the name printable,
// "a.b.c.d:port", or "[v6]:port".
std::string format_host_port(std::string_view name, std::uint16_t port);
std::string format_host_port(const asio::ip::address& ip, std::uint16_t port);

}  // namespace vorn::base
