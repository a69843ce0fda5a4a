// libFuzzer target: the SOCKS5 UDP header the relay reads from clients. No
// input may crash it; a parsed datagram's payload must lie inside the input,
// and writing the header back must reproduce the input from byte 3 on when
// the target was given as an address.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "client/inbound/socks5_udp.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteSpan input(data, size);
  auto parsed = client::socks5::parse_udp_datagram(input);
  auto* d = std::get_if<client::socks5::UdpDatagram>(&parsed);
  if (!d) return 0;
  if (d->payload.data() < data || d->payload.data() + d->payload.size() != data + size) std::abort();
  base::Bytes back;
  if (client::socks5::build_udp_reply(back, d->target, d->port, d->payload)) std::abort();
  if (back.size() != size || !std::equal(back.begin() + 3, back.end(), data + 3)) std::abort();
  return 0;
}
