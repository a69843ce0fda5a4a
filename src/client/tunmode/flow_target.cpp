#include "client/tunmode/flow_target.hpp"

namespace vorn::client {

base::Destination flow_target(const TunContext& ctx, const tun::Ipv4Endpoint& remote) {
  const asio::ip::address_v4 address(remote.address);
  if (ctx.fake_ips && dns::FakeIpPool::in_fake_range(address)) {
    if (auto name = ctx.fake_ips->reverse_lookup(address)) return base::Destination::domain(std::move(*name));
  }
  return base::Destination::ipv4(address);
}

HeldTarget held_flow_target(const TunContext& ctx, const tun::Ipv4Endpoint& remote) {
  const asio::ip::address_v4 address(remote.address);
  if (ctx.fake_ips && dns::FakeIpPool::in_fake_range(address)) {
    if (auto held = ctx.fake_ips->hold_name(address))
      return HeldTarget{base::Destination::domain(std::move(held->name)), std::move(held->hold)};
  }
  return HeldTarget{base::Destination::ipv4(address), {}};
}

std::optional<std::string> answered_name(const TunContext& ctx, const tun::Ipv4Endpoint& remote) {
  const asio::ip::address_v4 address(remote.address);
  if (!ctx.answered_names || dns::FakeIpPool::in_fake_range(address)) return std::nullopt;
  return ctx.answered_names->name_for(address);
}

}  // namespace vorn::client
