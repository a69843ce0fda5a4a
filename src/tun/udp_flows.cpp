#include "tun/udp_flows.hpp"

#include <algorithm>
#include <array>

namespace vorn::tun {
namespace {

constexpr Ipv4Address kDefaultSubnetBroadcast = 0x0A0700FF;  // 10.7.0.255
constexpr Ipv4Address kLimitedBroadcast = 0xFFFFFFFF;

// NetBIOS, SSDP, WS-Discovery, mDNS, LLMNR, the Steam local discovery port.
constexpr std::array<std::uint16_t, 8> kDiscoveryPorts = {137, 138, 139, 1900, 3702, 5353, 5355, 27036};

}  // namespace

UdpVerdict classify_udp(Ipv4Address destination, std::uint16_t destination_port) {
  const auto first_octet = static_cast<std::uint8_t>(destination >> 24);
  if (first_octet == 127) return UdpVerdict::Drop;
  if (first_octet >= 224 && first_octet <= 239) return UdpVerdict::DropCounted;
  if (destination == kDefaultSubnetBroadcast || destination == kLimitedBroadcast) return UdpVerdict::DropCounted;
  if (std::find(kDiscoveryPorts.begin(), kDiscoveryPorts.end(), destination_port) != kDiscoveryPorts.end())
    return UdpVerdict::DropCounted;
  return UdpVerdict::Serve;
}

}  // namespace vorn::tun
