#include "client/route/fake_destination.hpp"

namespace vorn::client {

bool resolve_fake_destination(const dns::FakeIpPool& fake_ips, base::Destination& destination, dns::FakeIpHold* hold) {
  if (destination.kind() == base::Destination::Kind::Ipv6) return false;
  const auto* v4 = destination.as_ipv4();
  if (v4 == nullptr || !dns::FakeIpPool::in_fake_range(*v4)) return true;
  if (hold) {
    auto held = fake_ips.hold_name(*v4);
    if (!held) return false;
    *hold = std::move(held->hold);
    destination = base::Destination::domain(std::move(held->name));
    return true;
  }
  auto name = fake_ips.reverse_lookup(*v4);
  if (!name) return false;
  destination = base::Destination::domain(std::move(*name));
  return true;
}

}  // namespace vorn::client
