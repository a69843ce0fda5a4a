/*
 * Looks up the physical gateway and builds the pinner that installs host routes through it. The
 * lookup is spawned on the `blocking` executor, so the awaiting coroutine's own executor stays
 * free meanwhile; a null result means there is no gateway to pin through.
 */
#include "client/egress/split_direct_pinner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.hpp"
#include "dns/gateway_route_pinner.hpp"
#include "platform/routes.hpp"

namespace vorn::client::egress {
namespace {

asio::awaitable<std::optional<asio::ip::address_v4>> discover_gateway_blocking() {
  co_return platform::discover_gateway();
}

}  // namespace

asio::awaitable<std::shared_ptr<dns::RoutePinner>> make_split_direct_pinner(asio::any_io_executor blocking,
                                                                            std::shared_ptr<HostRouteTable> routes) {
  auto gateway = co_await asio::co_spawn(blocking, discover_gateway_blocking(), asio::use_awaitable);
  if (!gateway) {
    base::err_line(
        "warn: split_direct_real_dns is set but no physical default gateway was found; direct answers are not "
        "pinned");
    co_return nullptr;
  }
  base::err_line(dns::pinning_announcement(*gateway));
  // The lambda holds its own reference to the route table, which therefore lives as long as the
  // installer does. Each address becomes a /32 route, handed back as a type-erased pointer whose
  // last release destroys the HostRoute. A failed install returns the error's text.
  dns::HostRouteInstaller install =
      [routes](const asio::ip::address_v4& address,
               const asio::ip::address_v4& via) -> base::Result<std::shared_ptr<void>, std::string> {
    auto route = routes->install({address, 32}, via);
    if (!route) return base::fail(std::move(route).error().text);
    return std::shared_ptr<void>(std::make_shared<HostRoute>(std::move(route).value()));
  };
  co_return std::make_shared<dns::GatewayRoutePinner>(blocking, *gateway, std::move(install));
}

}  // namespace vorn::client::egress
