/*
 * Builds, recognises and parses the probe's reserved target and its fixed-size payload.
 */
#include "cloak/native_udp_probe.hpp"

namespace vorn::cloak {

base::Destination udp_probe_target() { return base::Destination::ipv4(asio::ip::address_v4::any()); }

bool is_udp_probe(const base::Destination& target, std::uint16_t port) {
  const auto* v4 = target.as_ipv4();
  return port == 0 && v4 != nullptr && v4->is_unspecified();
}

void put_udp_probe(base::Bytes& out, const UdpProbeStamp& stamp) {
  // Replaces whatever the buffer held, so it can be reused between probes.
  out.clear();
  base::ByteWriter w(out);
  w.put_u64be(stamp.sequence);
  w.put_u64be(stamp.sent_us);
}

std::optional<UdpProbeStamp> read_udp_probe(base::ByteSpan payload) {
  if (payload.size() != kUdpProbePayloadSize) return std::nullopt;
  base::ByteReader r(payload);
  UdpProbeStamp stamp;
  if (!r.get_u64be(stamp.sequence) || !r.get_u64be(stamp.sent_us)) return std::nullopt;
  return stamp;
}

}  // namespace vorn::cloak
