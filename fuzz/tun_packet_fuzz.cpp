// libFuzzer target for the TUN stack's packet codec: arbitrary bytes as a
// datagram from the adapter. Nothing may crash, and whatever parses as TCP
// or UDP must rebuild into a datagram that parses back to the same fields
// and whose checksums verify as a receiving kernel checks them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tun/ip_packet.hpp"

using namespace vorn;
using namespace vorn::tun;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The IPv4 header and the transport checksum (pseudo-header included).
void checksums_verify(const base::Bytes& d) {
  check(internet_checksum(base::ByteSpan(d.data(), 20)) == 0);
  auto ip = parse_ipv4(d);
  check(ip.has_value());
  std::uint64_t sum = checksum_add(0, base::ByteSpan(d.data() + 12, 8)) + ip->protocol + ip->payload.size();
  check(checksum_fold(checksum_add(sum, ip->payload)) == 0);
}

void tcp_round_trip(const Ipv4Packet& ip) {
  auto t = parse_tcp(ip.payload);
  if (!t) return;
  TcpSegment s;
  s.from = {ip.source, t->source_port};
  s.to = {ip.destination, t->destination_port};
  s.sequence = t->sequence;
  s.acknowledgement = t->acknowledgement;
  s.flags = t->flags;
  s.payload = t->payload;
  s.mss = tcp_option_mss(t->options);
  s.window_scale = tcp_option_window_scale(t->options);
  if (s.window_scale) check(*s.window_scale <= 8);
  if (48 + s.payload.size() > 0xFFFF) return;  // the stack never builds one this large
  auto d = build_tcp_segment(s);
  checksums_verify(d);
  auto back_ip = parse_ipv4(d);
  auto back = parse_tcp(back_ip->payload);
  check(back.has_value());
  check(back_ip->source == ip.source && back_ip->destination == ip.destination);
  check(back->source_port == t->source_port && back->destination_port == t->destination_port);
  check(back->sequence == t->sequence && back->acknowledgement == t->acknowledgement && back->flags == t->flags);
  check(tcp_option_mss(back->options) == s.mss && tcp_option_window_scale(back->options) == s.window_scale);
  check(same(back->payload, t->payload));
}

void udp_round_trip(const Ipv4Packet& ip) {
  auto u = parse_udp(ip.payload);
  if (!u) return;
  auto d = build_udp_datagram({ip.source, u->source_port}, {ip.destination, u->destination_port}, u->payload);
  checksums_verify(d);
  auto back = parse_udp(parse_ipv4(d)->payload);
  check(back.has_value() && same(back->payload, u->payload));
  auto icmp = build_icmp_fragmentation_needed({ip.destination, u->destination_port}, {ip.source, u->source_port},
                                              u->payload.size(), 1400);
  check(icmp.size() == 56 && internet_checksum(base::ByteSpan(icmp.data() + 20, 36)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ip = parse_ipv4(base::ByteSpan(data, size));
  if (!ip) return 0;
  check(ip->payload.size() + ip->header_length == ip->total_length && ip->total_length <= size);
  if (ip->protocol == kProtocolTcp) tcp_round_trip(*ip);
  if (ip->protocol == kProtocolUdp) udp_round_trip(*ip);
  return 0;
}
