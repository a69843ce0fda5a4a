#include "client/tunmode/flow_target.hpp"

namespace vorn::client {

base::Destination flow_target(const TunContext& ctx, const tun::Ipv4Endpoint& remote) {
  const asio::ip::address_v4 address(remote.address);
  if (ctx.fake_ips && dns::FakeIpPool::in_fake_range(address)) {
    if (auto name = ctx.fake_ips->reverse_lookup(address)) return base::Destination::domain(std::move(*name));
  }
  return base::Destination::ipv4(address);
}

}  // namespace vorn::client
