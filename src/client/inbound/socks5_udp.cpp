/*
 * Turns a client's datagram into target, port and payload, and wraps tunnel replies in the same
 * header layout. Parsing has two kinds of failure: broken framing yields UdpDrop and the
 * association goes on, while a name that is not UTF-8 yields UdpFatal with the text that ends it.
 */
#include "client/inbound/socks5_udp.hpp"

#include <array>

#include "base/utf8.hpp"

namespace vorn::client::socks5 {

std::string invalid_domain_text(std::size_t index) {
  return "invalid utf-8 sequence in SOCKS5 domain from index " + std::to_string(index);
}

UdpParse parse_udp_datagram(base::ByteSpan datagram) {
  // The size test runs first, so reading bytes 2 and 3 and skipping 4 stay in range. Byte 2 is the
  // fragment number; nonzero means a fragment, and nothing here reassembles them.
  if (datagram.size() > kMaxUdpPayload || datagram.size() < 4 || datagram[2] != 0) return UdpDrop{};
  base::ByteReader r(datagram.subspan(4));
  UdpDatagram out;
  switch (datagram[3]) {
    case 0x01: {
      std::array<std::uint8_t, 4> a{};
      if (!r.copy_bytes(a)) return UdpDrop{};
      out.target = base::Destination::ipv4(asio::ip::address_v4(a));
      break;
    }
    case 0x04: {
      std::array<std::uint8_t, 16> a{};
      if (!r.copy_bytes(a)) return UdpDrop{};
      out.target = base::Destination::ipv6(asio::ip::address_v6(a));
      break;
    }
    case 0x03: {
      std::uint8_t len = 0;
      base::ByteSpan name;
      // Length-prefixed name: 03 03 'a' '.' 'b' 00 35 gives "a.b" and port 53.
      if (!r.get_u8(len) || len == 0 || !r.get_bytes(len, name)) return UdpDrop{};
      std::string text(reinterpret_cast<const char*>(name.data()), name.size());
      if (auto bad = base::first_invalid_utf8(text)) return UdpFatal{invalid_domain_text(*bad)};
      out.target = base::Destination::domain(std::move(text));
      break;
    }
    default: return UdpDrop{};
  }
  if (!r.get_u16be(out.port)) return UdpDrop{};
  out.payload = r.rest();
  return out;
}

std::optional<std::string> build_udp_reply(base::Bytes& out, const base::Destination& target, std::uint16_t port,
                                           base::ByteSpan payload) {
  out.clear();
  base::ByteWriter w(out);
  w.put_u8(0);
  w.put_u8(0);
  w.put_u8(0);
  switch (target.kind()) {
    case base::Destination::Kind::Ipv4:
      w.put_u8(0x01);
      w.put_bytes(std::get<asio::ip::address_v4>(target.value).to_bytes());
      break;
    case base::Destination::Kind::Ipv6:
      w.put_u8(0x04);
      w.put_bytes(std::get<asio::ip::address_v6>(target.value).to_bytes());
      break;
    case base::Destination::Kind::Domain: {
      const auto& name = std::get<std::string>(target.value);
      // The length must fit one byte, or the cast below would cut it. On this return `out` already
      // holds three zero bytes, so it must not be sent.
      if (name.size() > 255) return std::string("domain too long for SOCKS5");
      w.put_u8(0x03);
      w.put_u8(static_cast<std::uint8_t>(name.size()));
      w.put_bytes(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
      break;
    }
  }
  w.put_u16be(port);
  w.put_bytes(payload);
  return std::nullopt;
}

}  // namespace vorn::client::socks5
