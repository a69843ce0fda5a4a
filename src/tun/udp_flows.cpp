#include "tun/udp_flows.hpp"

#include <algorithm>
#include <array>

#include "base/ipv4_scope.hpp"

namespace vorn::tun {
namespace {

using base::Ipv4Scope;
constexpr base::Ipv4Scopes kCountedDrops{Ipv4Scope::Multicast, Ipv4Scope::Broadcast, Ipv4Scope::AdapterBroadcast};

// NetBIOS, SSDP, WS-Discovery, mDNS, LLMNR, the Steam local discovery port.
constexpr std::array<std::uint16_t, 8> kDiscoveryPorts = {137, 138, 139, 1900, 3702, 5353, 5355, 27036};

}  // namespace

UdpVerdict classify_udp(Ipv4Address destination, std::uint16_t destination_port) {
  if (base::in_scope(destination, Ipv4Scope::Loopback)) return UdpVerdict::Drop;
  if (base::in_scopes(destination, kCountedDrops)) return UdpVerdict::DropCounted;
  if (std::find(kDiscoveryPorts.begin(), kDiscoveryPorts.end(), destination_port) != kDiscoveryPorts.end())
    return UdpVerdict::DropCounted;
  return UdpVerdict::Serve;
}

}  // namespace vorn::tun
