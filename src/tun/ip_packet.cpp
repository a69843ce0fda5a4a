#include "tun/ip_packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "tun/net_order.hpp"

namespace vorn::tun {
namespace {

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
// Outer IPv4 header 20, ICMP header 8, quoted IPv4 header 20 and quoted UDP header 8.
constexpr std::size_t kIcmpFragmentationNeededSize = 56;
constexpr std::uint8_t kTtl = 64;
constexpr std::uint16_t kDontFragment = 0x4000;

using net_order::load16;
using net_order::load32;
using net_order::store16;
using net_order::store32;

// A 20-byte IPv4 header without options, checksum included.
void write_ipv4_header(std::uint8_t* p, std::size_t total_length, std::uint16_t flags_fragment, std::uint8_t protocol,
                       Ipv4Address source, Ipv4Address destination) {
  // Version 4 in the high half, header length in 4-byte words in the low half: 5 * 4 = 20 bytes.
  p[0] = 0x45;
  p[1] = 0;
  store16(p + 2, static_cast<std::uint16_t>(total_length));
  store16(p + 4, 0);
  store16(p + 6, flags_fragment);
  p[8] = kTtl;
  p[9] = protocol;
  // The checksum field has to count as zero while the header is summed, so it is cleared here and
  // filled in last, once the other fields are set.
  store16(p + 10, 0);
  store32(p + 12, source);
  store32(p + 16, destination);
  store16(p + 10, internet_checksum(base::ByteSpan(p, kIpv4HeaderSize)));
}

// The sum of the TCP/UDP pseudo-header.
std::uint64_t pseudo_header_sum(Ipv4Address source, Ipv4Address destination, std::uint8_t protocol,
                                std::size_t length) {
  // The addresses are added as whole 32-bit words; the carries collect in the 64-bit total until
  // `checksum_fold` brings them back.
  return std::uint64_t{source} + destination + protocol + length;
}

// Walks the options area; `want` gets each option of its kind with its
// value bytes, and returns true to stop.
template <typename Want>
void walk_tcp_options(base::ByteSpan options, Want want) {
  std::size_t i = 0;
  while (i < options.size()) {
    const std::uint8_t kind = options[i];
    // Kind 0 ends the list and kind 1 is a single padding byte. Both come without a length byte,
    // so they are handled before one is read.
    if (kind == 0) return;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return;
    const std::size_t length = options[i + 1];
    // The length counts the kind and length bytes themselves. Below 2, `length - 2` would wrap,
    // and 0 would never advance `i`; a length past the area would read outside it. The walk just
    // ends, and what `want` took before stays valid.
    if (length < 2 || i + length > options.size()) return;
    if (want(kind, options.subspan(i + 2, length - 2))) return;
    i += length;
  }
}

}  // namespace

std::string endpoint_text(Ipv4Endpoint endpoint) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((endpoint.address >> shift) & 0xFF);
    text += shift == 0 ? ':' : '.';
  }
  return text + std::to_string(endpoint.port);
}

std::uint64_t checksum_add(std::uint64_t sum, base::ByteSpan data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // The even part is summed in the machine's own byte order, eight bytes a
  // step, and swapped once: a one's-complement sum is independent of byte
  // order up to swapping its folded result (RFC 1071 section 2).
  std::uint64_t native = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    native += (word & 0xFFFFFFFF) + (word >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) {
    std::uint16_t half;
    std::memcpy(&half, p, sizeof half);
    native += half;
  }
  while (native >> 16) native = (native & 0xFFFF) + (native >> 16);
  if constexpr (std::endian::native == std::endian::little) native = ((native & 0xFF) << 8) | (native >> 8);
  sum += native;
  if (n == 1) sum += std::uint64_t{p[0]} << 8;
  return sum;
}

// Carries are added back until 16 bits remain: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, then 1 + 1 =
// 2, and the complement returned is 0xFFFD.
std::uint16_t checksum_fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::optional<Ipv4Packet> parse_ipv4(base::ByteSpan d) {
  if (d.size() < kIpv4HeaderSize) return std::nullopt;
  if ((d[0] >> 4) != 4) return std::nullopt;
  const std::size_t header_length = std::size_t{d[0] & 0x0Fu} * 4;
  if (header_length < kIpv4HeaderSize || header_length > d.size()) return std::nullopt;
  const std::uint16_t flags_fragment = load16(&d[6]);
  const bool more_fragments = (flags_fragment & 0x2000) != 0;
  const bool offset = (flags_fragment & 0x1FFF) != 0;
  if (more_fragments || offset) return std::nullopt;
  const std::uint16_t total_length = load16(&d[2]);
  if (total_length < header_length || total_length > d.size()) return std::nullopt;
  if (internet_checksum(d.first(header_length)) != 0) return std::nullopt;
  const std::uint8_t protocol = d[9];
  if (protocol != kProtocolTcp && protocol != kProtocolUdp) return std::nullopt;
  Ipv4Packet p;
  p.header_length = header_length;
  p.total_length = total_length;
  p.protocol = protocol;
  p.source = load32(&d[12]);
  p.destination = load32(&d[16]);
  p.payload = d.subspan(header_length, total_length - header_length);
  return p;
}

std::optional<TcpHeader> parse_tcp(base::ByteSpan s) {
  // The high half of byte 12 is the header length in 4-byte words. Anything under 0x50 means fewer
  // than 5 words, which would make the options length below wrap.
  if (s.size() < kTcpHeaderSize || s[12] < 0x50) return std::nullopt;
  const std::size_t data_offset = static_cast<std::size_t>(s[12] >> 4) * 4;
  if (data_offset > s.size()) return std::nullopt;
  TcpHeader t;
  t.source_port = load16(&s[0]);
  t.destination_port = load16(&s[2]);
  t.sequence = load32(&s[4]);
  t.acknowledgement = load32(&s[8]);
  t.data_offset = data_offset;
  t.flags = s[13];
  t.window = load16(&s[14]);
  t.options = s.subspan(kTcpHeaderSize, data_offset - kTcpHeaderSize);
  t.payload = s.subspan(data_offset);
  return t;
}

bool tcp_checksum_valid(const Ipv4Packet& ip) {
  const std::uint64_t sum = pseudo_header_sum(ip.source, ip.destination, kProtocolTcp, ip.payload.size());
  return checksum_fold(checksum_add(sum, ip.payload)) == 0;
}

std::optional<UdpHeader> parse_udp(base::ByteSpan s) {
  if (s.size() < kUdpHeaderSize) return std::nullopt;
  const std::uint16_t length = load16(&s[4]);
  // A length of 0 is rejected here as well. Bytes after the stated length are left out of the
  // payload.
  if (length < kUdpHeaderSize || length > s.size()) return std::nullopt;
  UdpHeader u;
  u.source_port = load16(&s[0]);
  u.destination_port = load16(&s[2]);
  u.length = length;
  u.payload = s.subspan(kUdpHeaderSize, length - kUdpHeaderSize);
  return u;
}

std::optional<std::uint16_t> tcp_option_mss(base::ByteSpan options) {
  std::optional<std::uint16_t> mss;
  walk_tcp_options(options, [&](std::uint8_t kind, base::ByteSpan value) {
    // An MSS option of the wrong size is passed over, so a well-formed one later in the list is
    // still found.
    if (kind != 2 || value.size() != 2) return false;
    mss = load16(value.data());
    return true;
  });
  return mss;
}

std::optional<std::uint8_t> tcp_option_window_scale(base::ByteSpan options) {
  std::optional<std::uint8_t> shift;
  walk_tcp_options(options, [&](std::uint8_t kind, base::ByteSpan value) {
    if (kind != 3 || value.size() != 1) return false;
    shift = std::min<std::uint8_t>(value[0], 8);
    return true;
  });
  return shift;
}

bool tcp_option_sack_permitted(base::ByteSpan options) {
  bool permitted = false;
  walk_tcp_options(options, [&](std::uint8_t kind, base::ByteSpan value) {
    if (kind != 4 || !value.empty()) return false;
    permitted = true;
    return true;
  });
  return permitted;
}

std::size_t tcp_option_sack(base::ByteSpan options, std::span<SackBlock, kMaxSackBlocks> out) {
  std::size_t n = 0;
  walk_tcp_options(options, [&](std::uint8_t kind, base::ByteSpan value) {
    if (kind != 5 || value.empty() || value.size() % 8 != 0) return false;
    for (std::size_t i = 0; i + 8 <= value.size() && n < out.size(); i += 8)
      out[n++] = SackBlock{load32(&value[i]), load32(&value[i + 4])};
    return true;
  });
  return n;
}

base::Bytes build_tcp_segment(const TcpSegment& s) {
  const base::ByteSpan parts[] = {s.payload};
  return build_tcp_segment(s, parts);
}

base::Bytes build_tcp_segment(const TcpSegment& s, std::span<const base::ByteSpan> parts) {
  const std::size_t sack_blocks = std::min(s.sack.size(), kMaxSackBlocks);
  // SACK-permitted rides after the window scale (NOP, NOP, 4, 2); blocks
  // are preceded by two NOPs so they start on a word.
  const std::size_t option_bytes =
      (s.mss ? 4 : 0) + (s.window_scale ? 3 : 0) + (s.sack_permitted ? 4 : 0) + (sack_blocks ? 4 + 8 * sack_blocks : 0);
  const std::size_t padded_options = (option_bytes + 3) / 4 * 4;
  std::size_t payload_length = 0;
  for (base::ByteSpan part : parts) payload_length += part.size();
  const std::size_t tcp_length = kTcpHeaderSize + padded_options + payload_length;
  base::Bytes out(kIpv4HeaderSize + tcp_length);
  std::uint8_t* t = out.data() + kIpv4HeaderSize;
  store16(t, s.from.port);
  store16(t + 2, s.to.port);
  store32(t + 4, s.sequence);
  store32(t + 8, s.acknowledgement);
  t[12] = static_cast<std::uint8_t>((5 + padded_options / 4) << 4);
  t[13] = s.flags;
  store16(t + 14, s.window);
  // Checksum and urgent pointer stay zero until the sum is taken.
  std::uint8_t* o = t + kTcpHeaderSize;
  if (s.mss) {
    o[0] = 2;
    o[1] = 4;
    store16(o + 2, *s.mss);
    o += 4;
  }
  if (s.window_scale) {
    o[0] = 3;
    o[1] = 3;
    o[2] = *s.window_scale;
    o += 3;
  }
  if (s.sack_permitted) {
    o[0] = 1;
    o[1] = 1;
    o[2] = 4;
    o[3] = 2;
    o += 4;
  }
  if (sack_blocks) {
    o[0] = 1;
    o[1] = 1;
    o[2] = 5;
    o[3] = static_cast<std::uint8_t>(2 + 8 * sack_blocks);
    o += 4;
    for (std::size_t i = 0; i < sack_blocks; ++i, o += 8) {
      store32(o, s.sack[i].start);
      store32(o + 4, s.sack[i].end);
    }
  }
  std::fill(o, t + kTcpHeaderSize + padded_options, std::uint8_t{1});
  std::uint8_t* payload = t + kTcpHeaderSize + padded_options;
  for (base::ByteSpan part : parts) payload = std::copy(part.begin(), part.end(), payload);
  std::uint64_t sum = pseudo_header_sum(s.from.address, s.to.address, kProtocolTcp, tcp_length);
  store16(t + 16, checksum_fold(checksum_add(sum, base::ByteSpan(t, tcp_length))));
  write_ipv4_header(out.data(), out.size(), kDontFragment, kProtocolTcp, s.from.address, s.to.address);
  return out;
}

base::Bytes build_udp_datagram(Ipv4Endpoint from, Ipv4Endpoint to, base::ByteSpan payload) {
  const std::size_t udp_length = kUdpHeaderSize + payload.size();
  base::Bytes out(kIpv4HeaderSize + udp_length);
  std::uint8_t* u = out.data() + kIpv4HeaderSize;
  store16(u, from.port);
  store16(u + 2, to.port);
  // This field and the IPv4 total length keep only 16 bits. The largest payload that fits is
  // 65507: 65507 + 8 + 20 = 65535.
  store16(u + 4, static_cast<std::uint16_t>(udp_length));
  std::copy(payload.begin(), payload.end(), u + kUdpHeaderSize);
  std::uint64_t sum = pseudo_header_sum(from.address, to.address, kProtocolUdp, udp_length);
  std::uint16_t checksum = checksum_fold(checksum_add(sum, base::ByteSpan(u, udp_length)));
  // Zero means "no checksum" in UDP: a computed zero is sent as its other form.
  store16(u + 6, checksum == 0 ? 0xFFFF : checksum);
  write_ipv4_header(out.data(), out.size(), kDontFragment, kProtocolUdp, from.address, to.address);
  return out;
}

base::Bytes build_icmp_fragmentation_needed(Ipv4Endpoint remote, Ipv4Endpoint application, std::size_t payload_length,
                                            std::uint16_t next_hop_mtu) {
  // Capping first keeps the additions below from wrapping for huge inputs; `saturated` then caps
  // each sum, so 65535 + 28 is written as 65535.
  const std::size_t length = std::min<std::size_t>(payload_length, 0xFFFF);
  const auto saturated = [](std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF)); };
  base::Bytes out(kIcmpFragmentationNeededSize);
  std::uint8_t* p = out.data();
  // The quoted datagram first: the ICMP checksum covers it.
  std::uint8_t* quoted = p + 28;
  // The quote repeats the application's own datagram, hence application to remote, while the outer
  // header runs the other way. Its total length describes the full datagram, though only the
  // headers are quoted.
  write_ipv4_header(quoted, saturated(length + 28), kDontFragment, kProtocolUdp, application.address, remote.address);
  store16(quoted + 20, application.port);
  store16(quoted + 22, remote.port);
  store16(quoted + 24, saturated(length + 8));
  store16(quoted + 26, 0);
  std::uint8_t* icmp = p + kIpv4HeaderSize;
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 4;  // fragmentation needed and DF set
  store16(icmp + 6, next_hop_mtu);
  // The sum covers 56 - 20 = 36 bytes and counts on the checksum field and the two bytes after it
  // still being zero from the buffer's construction.
  store16(icmp + 2, internet_checksum(base::ByteSpan(icmp, kIcmpFragmentationNeededSize - kIpv4HeaderSize)));
  write_ipv4_header(p, kIcmpFragmentationNeededSize, 0, kProtocolIcmp, remote.address, application.address);
  return out;
}

}  // namespace vorn::tun
