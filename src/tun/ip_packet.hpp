// IPv4 datagrams as the TUN stack sees them: validation and parsing of what
// arrives on the adapter (borrowed views, no allocation), and the three
// layouts the stack originates (TCP segment, UDP datagram, ICMP
// fragmentation-needed), each built into one buffer of its final size.
// IPv6 is never parsed or built. Parsing rejects silently: what breaks a rule
// is dropped by the caller without a message, a datagram whose IPv4 header
// checksum fails included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"

namespace vorn::tun {

// a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d.
using Ipv4Address = std::uint32_t;

struct Ipv4Endpoint {
  Ipv4Address address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// "a.b.c.d:port", as every line of the stack and the flows writes one.
std::string endpoint_text(Ipv4Endpoint endpoint);

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

namespace tcp_flag {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
}  // namespace tcp_flag

struct Ipv4Packet {
  std::size_t header_length = 0;
  std::uint16_t total_length = 0;
  std::uint8_t protocol = 0;  // kProtocolTcp or kProtocolUdp
  Ipv4Address source = 0;
  Ipv4Address destination = 0;
  base::ByteSpan payload;  // from the end of the header up to the total length
  // Set by a reader whose device already verified the TCP/UDP checksum (an
  // offloaded receive path); otherwise the TCP stack verifies it.
  bool transport_checksum_verified = false;
};

struct TcpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgement = 0;
  std::size_t data_offset = 0;  // bytes
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  base::ByteSpan options;  // bytes 20 up to the data offset
  base::ByteSpan payload;
};

struct UdpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t length = 0;
  base::ByteSpan payload;  // length - 8 bytes
};

// Accepts unfragmented IPv4 carrying TCP or UDP whose header checksum holds;
// options are skipped, bytes beyond the total length ignored.
std::optional<Ipv4Packet> parse_ipv4(base::ByteSpan datagram);
// The checksum is checked apart: tcp_checksum_valid.
std::optional<TcpHeader> parse_tcp(base::ByteSpan ip_payload);
// The TCP checksum over the pseudo-header and the whole IP payload.
bool tcp_checksum_valid(const Ipv4Packet& ip);
std::optional<UdpHeader> parse_udp(base::ByteSpan ip_payload);

// The peer's options, read from a SYN; each in a walk of its own.
std::optional<std::uint16_t> tcp_option_mss(base::ByteSpan options);
// Capped at 8: a larger advertised shift counts as 8.
std::optional<std::uint8_t> tcp_option_window_scale(base::ByteSpan options);
bool tcp_option_sack_permitted(base::ByteSpan options);

// One SACK block (RFC 2018): the bytes from `start` up to `end` are held.
struct SackBlock {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};
// Four blocks fill the option space of a segment without timestamps.
inline constexpr std::size_t kMaxSackBlocks = 4;
// The SACK blocks of any segment, up to four, into `out`; returns how many.
std::size_t tcp_option_sack(base::ByteSpan options, std::span<SackBlock, kMaxSackBlocks> out);

struct TcpSegment {
  Ipv4Endpoint from{};
  Ipv4Endpoint to{};
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgement = 0;
  std::uint8_t flags = 0;
  base::ByteSpan payload{};
  std::optional<std::uint16_t> mss{};
  std::optional<std::uint8_t> window_scale{};
  std::uint16_t window = 0xFFFF;  // the field as sent (already scaled down)
  bool sack_permitted = false;    // SYN only
  std::span<const SackBlock> sack{};
};

base::Bytes build_tcp_segment(const TcpSegment& segment);
// As above, the payload gathered from `parts` in order (`segment.payload`
// is not read).
base::Bytes build_tcp_segment(const TcpSegment& segment, std::span<const base::ByteSpan> parts);
// The caller keeps the payload below 65508 bytes.
base::Bytes build_udp_datagram(Ipv4Endpoint from, Ipv4Endpoint to, base::ByteSpan payload);
// Tells `application` that a UDP datagram of `payload_length` bytes it sent
// to `remote` was too large for `next_hop_mtu`; 56 bytes, from the remote.
base::Bytes build_icmp_fragmentation_needed(Ipv4Endpoint remote, Ipv4Endpoint application, std::size_t payload_length,
                                            std::uint16_t next_hop_mtu);

// RFC 1071: one's-complement sum of big-endian 16-bit words (an odd last
// byte padded with zero). Sums of parts add up as long as every part but the
// last is of even length; `checksum_fold` folds and complements.
std::uint64_t checksum_add(std::uint64_t sum, base::ByteSpan data);
std::uint16_t checksum_fold(std::uint64_t sum);
inline std::uint16_t internet_checksum(base::ByteSpan data) { return checksum_fold(checksum_add(0, data)); }

}  // namespace vorn::tun
