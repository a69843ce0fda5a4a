// The SOCKS5 UDP request header (RFC 1928 section 7) as the UDP relay reads
// it from clients and writes it back. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/destination.hpp"

namespace vorn::client::socks5 {

inline constexpr std::size_t kMaxUdpPayload = 65507;

struct UdpDatagram {
  base::Destination target;
  std::uint16_t port = 0;
  base::ByteSpan payload;  // points into the datagram
};
// Dropped without a word: too short or long, fragmented, or a bad address.
struct UdpDrop {};
// Ends the association: the text says why.
struct UdpFatal {
  std::string text;
};
using UdpParse = std::variant<UdpDatagram, UdpDrop, UdpFatal>;

UdpParse parse_udp_datagram(base::ByteSpan datagram);

// Replaces `out` with the header for the target followed by the payload.
// A name longer than 255 bytes has no header form: nullopt on success, else
// the association-ending text.
std::optional<std::string> build_udp_reply(base::Bytes& out, const base::Destination& target, std::uint16_t port,
                                           base::ByteSpan payload);

// The text for a domain that is not UTF-8, from the first bad byte on.
std::string invalid_domain_text(std::size_t index);

}  // namespace vorn::client::socks5
