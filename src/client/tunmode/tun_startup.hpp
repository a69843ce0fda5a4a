// TUN mode's start: the physical gateway, the adapter, the routes (with one
// re-creation of the adapter when the system does not list it), then the
// three long-running tasks: the TCP accept loop, the UDP dispatcher and the
// ingress loop, whose end removes the routes. Failures never end the
// process; they are reported and the rest of the client goes on.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "client/tunmode/tun_context.hpp"

namespace vorn::client {

// Starts TUN mode on `executor` and returns at once. `ctx` has everything
// but the gateway, which start-up finds. Blocking steps (gateway discovery,
// adapter and routes) run on `ctx.blocking`.
void start_tun_mode(asio::any_io_executor executor, TunContext ctx);

}  // namespace vorn::client
