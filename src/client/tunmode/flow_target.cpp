#include "client/tunmode/flow_target.hpp"

#include "client/route/fake_destination.hpp"

namespace vorn::client {

// A fake address that stands for no name stays the address: TUN mode
// carries the flow as sent, where the proxy port refuses it.
base::Destination flow_target(const TunContext& ctx, const tun::Ipv4Endpoint& remote) {
  base::Destination target = base::Destination::ipv4(asio::ip::address_v4(remote.address));
  if (ctx.fake_ips) (void)resolve_fake_destination(*ctx.fake_ips, target);
  return target;
}

HeldTarget held_flow_target(const TunContext& ctx, const tun::Ipv4Endpoint& remote) {
  HeldTarget held{base::Destination::ipv4(asio::ip::address_v4(remote.address)), {}};
  if (ctx.fake_ips) (void)resolve_fake_destination(*ctx.fake_ips, held.target, &held.hold);
  return held;
}

std::optional<std::string> answered_name(const TunContext& ctx, const tun::Ipv4Endpoint& remote) {
  const asio::ip::address_v4 address(remote.address);
  if (!ctx.answered_names || dns::FakeIpPool::in_fake_range(address)) return std::nullopt;
  return ctx.answered_names->name_for(address);
}

}  // namespace vorn::client
