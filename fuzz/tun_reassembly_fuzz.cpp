// libFuzzer target for IPv4 reassembly: the input is a run of fragments from
// the adapter, each a 2-byte length and its bytes, the clock moving a second
// after each. Nothing may crash, the bounds must hold after every fragment,
// and whatever comes out whole must be one valid unfragmented datagram.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "tun/ip_packet.hpp"
#include "tun/ip_reassembly.hpp"

using namespace vorn;
using namespace vorn::tun;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReassemblyLimits limits;
  limits.max_held_bytes = 256 * 1024;
  limits.max_datagrams = 8;
  limits.max_pieces = 16;
  Ipv4Reassembly reassembly(limits);
  base::Clock::time_point now{};
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    const base::ByteSpan fragment(data + at + 2, length);
    at += 2 + length;
    now += std::chrono::seconds(1);
    if (!is_ipv4_fragment(fragment)) continue;
    auto whole = reassembly.add(fragment, now);
    check(reassembly.held_bytes() <= limits.max_held_bytes);
    check(reassembly.datagrams() <= limits.max_datagrams);
    if (!whole) continue;
    check(whole->size() <= 65535 && !is_ipv4_fragment(*whole));
    const std::size_t header_length = std::size_t{(*whole)[0] & 0x0Fu} * 4;
    check(internet_checksum(base::ByteSpan(whole->data(), header_length)) == 0);
    auto ip = parse_ipv4(*whole);
    check(ip && ip->protocol == kProtocolUdp && ip->total_length == whole->size());
  }
  reassembly.expire(now + std::chrono::seconds(31));
  check(reassembly.datagrams() == 0 && reassembly.held_bytes() == 0);
  return 0;
}
