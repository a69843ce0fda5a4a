#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/socket_address.hpp"
#include "base/use_tuple.hpp"
#include "client/direct/direct_dns.hpp"
#include "client/direct/direct_egress.hpp"
#include "dns/dns_lookup.hpp"

namespace vorn::client::direct {
namespace {

using asio::ip::tcp;

asio::awaitable<base::Result<std::vector<asio::ip::address_v4>, DirectDnsError>> resolve_blocking(
    std::string name, std::vector<asio::ip::udp::endpoint> servers, std::shared_ptr<HostRouteTable> routes,
    asio::ip::address_v4 gateway) {
  InstallServerRoute install = [&routes,
                                gateway](asio::ip::address_v4 server) -> base::Result<RouteHolder, std::string> {
    auto route = routes->install({server, 32}, gateway);
    if (!route) return base::fail(std::move(route).error().text);
    return RouteHolder(std::make_shared<HostRoute>(std::move(route).value()));
  };
  co_return resolve_direct_a(name, servers, install);
}

}  // namespace

asio::awaitable<base::Result<DirectTcpConnection, base::Failure>> connect_direct_tcp(const DirectEgress& egress,
                                                                                     tcp::endpoint endpoint) {
  if (!endpoint.address().is_v4()) co_return base::fail(base::Failure("direct egress supports IPv4 targets only"));
  if (!egress.gateway) co_return base::fail(base::Failure("tun: split_direct enabled but physical gateway is unknown"));
  auto route = co_await egress.routes->install_async({endpoint.address().to_v4(), 32}, *egress.gateway);
  if (!route) co_return base::fail(base::Failure("host route install failed: " + route.error().text));
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, base::use_tuple);
  if (ec) co_return base::fail(base::os_failure(ec));
  socket.set_option(tcp::no_delay(true), ec);
  co_return DirectTcpConnection{std::move(socket), std::move(route).value()};
}

asio::awaitable<base::Result<DirectTcpConnection, base::Failure>> dial_direct_tcp(const DirectEgress& egress,
                                                                                  const base::Destination& target,
                                                                                  std::uint16_t port) {
  if (const auto* address = target.as_ipv4())
    co_return co_await connect_direct_tcp(egress, tcp::endpoint(*address, port));
  const std::string* name = target.as_domain();
  if (!name) co_return base::fail(base::Failure("direct egress supports IPv4 targets only"));
  if (!egress.gateway) co_return base::fail(base::Failure("tun: split_direct enabled but physical gateway is unknown"));
  auto resolved = co_await asio::co_spawn(egress.blocking,
                                          resolve_blocking(*name, egress.dns_servers, egress.routes, *egress.gateway),
                                          asio::use_awaitable);
  if (!resolved) co_return base::fail(base::Failure(std::move(resolved).error().text));
  std::optional<base::Failure> last;
  for (const asio::ip::address_v4& address : *resolved) {
    auto connected = co_await connect_direct_tcp(egress, tcp::endpoint(address, port));
    if (connected) co_return std::move(connected).value();
    last = std::move(connected).error();
  }
  if (last) co_return base::fail(std::move(*last));
  co_return base::fail(base::Failure("no addresses resolved"));
}

asio::awaitable<base::Result<asio::ip::address_v4, std::string>> resolve_direct_udp_target(
    const DirectEgress& egress, const base::Destination& target) {
  if (const auto* address = target.as_ipv4()) co_return *address;
  const std::string* name = target.as_domain();
  if (!name) co_return base::fail(std::string("direct UDP egress supports IPv4 targets only"));
  if (!egress.name_lookup) co_return base::fail("direct UDP: no IPv4 address for `" + *name + "`");
  auto found = co_await egress.name_lookup->resolve(*name, 1);
  if (!found) co_return base::fail(std::move(found).error().message);
  for (const asio::ip::address& address : *found) {
    if (address.is_v4()) co_return address.to_v4();
  }
  co_return base::fail("direct UDP: no IPv4 address for `" + *name + "`");
}

}  // namespace vorn::client::direct
