#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/socket_address.hpp"
#include "base/use_tuple.hpp"
#include "client/direct/direct_dns.hpp"
#include "client/direct/direct_egress.hpp"
#include "client/direct/direct_policy.hpp"
#include "dns/dns_lookup.hpp"
#include "platform/physical_link.hpp"

namespace vorn::client::direct {
namespace {

using asio::ip::tcp;

// The client's sockets are tied to the physical link: the servers need no
// route of their own.
asio::awaitable<base::Result<std::vector<asio::ip::address_v4>, DirectDnsError>> resolve_blocking(
    std::string name, std::vector<asio::ip::udp::endpoint> servers) {
  co_return resolve_direct_a(name, servers, InstallServerRoute{});
}

}  // namespace

asio::awaitable<base::Result<DirectTcpConnection, base::Failure>> connect_direct_tcp(const DirectEgress& egress,
                                                                                     tcp::endpoint endpoint) {
  if (!endpoint.address().is_v4()) co_return base::fail(base::Failure("direct egress supports IPv4 targets only"));
  if (!egress.gateway) co_return base::fail(base::Failure("tun: split_direct enabled but physical gateway is unknown"));
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) ec = platform::leave_by_physical_link(socket, endpoint.address());
  if (ec) co_return base::fail(base::os_failure(ec));
  auto [connect_ec] = co_await socket.async_connect(endpoint, base::use_tuple);
  if (connect_ec) co_return base::fail(base::os_failure(connect_ec));
  socket.set_option(tcp::no_delay(true), ec);
  co_return DirectTcpConnection{std::move(socket)};
}

asio::awaitable<base::Result<DirectTcpConnection, base::Failure>> dial_direct_tcp(const DirectEgress& egress,
                                                                                  const base::Destination& target,
                                                                                  std::uint16_t port) {
  if (const auto* address = target.as_ipv4())
    co_return co_await connect_direct_tcp(egress, tcp::endpoint(*address, port));
  const std::string* name = target.as_domain();
  if (!name) co_return base::fail(base::Failure("direct egress supports IPv4 targets only"));
  if (!egress.gateway) co_return base::fail(base::Failure("tun: split_direct enabled but physical gateway is unknown"));
  auto resolved =
      co_await asio::co_spawn(egress.blocking, resolve_blocking(*name, egress.dns_servers), asio::use_awaitable);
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

base::Status<std::string> check_direct_udp_reach(const DirectEgress& egress, asio::ip::address_v4 address) {
  if (!needs_no_route(address) && !egress.gateway)
    return base::fail(std::string("direct UDP public egress requires a physical gateway"));
  return base::Unit{};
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
