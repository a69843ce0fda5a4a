// The way back from a fake address to its name, for every path that takes
// destinations from local applications: an address the split-DNS resolver
// handed out is routed and carried by the name it stands for.
#pragma once

#include "base/destination.hpp"
#include "dns/fake_ip_pool.hpp"

namespace vorn::client {

// Rewrites an address inside the fake range to its name. False refuses the
// flow: a fake address that stands for no name (a previous run's, or one
// evicted since), or an IPv6 destination (the client carries IPv4 only).
// Each caller refuses in its own protocol's way (TUN mode carries the
// address as sent); a refused destination is left as it was. With `hold`, a rewritten
// address keeps its name for as long as the caller keeps the hold (the
// flow's life).
[[nodiscard]] bool resolve_fake_destination(const dns::FakeIpPool& fake_ips, base::Destination& destination,
                                            dns::FakeIpHold* hold = nullptr);

}  // namespace vorn::client
