// The split resolver's route pinning: real answers for direct names get host
// routes through the physical gateway, so the programs that asked reach them
// past the adapter's half-default routes.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client/egress/host_routes.hpp"
#include "dns/route_pinner.hpp"

namespace vorn::client::egress {

// Finds the gateway (on `blocking`) and, with one, says so and returns the
// pinner; without one, says that answers go unpinned and returns none.
asio::awaitable<std::shared_ptr<dns::RoutePinner>> make_split_direct_pinner(asio::any_io_executor blocking,
                                                                            std::shared_ptr<HostRouteTable> routes);

}  // namespace vorn::client::egress
