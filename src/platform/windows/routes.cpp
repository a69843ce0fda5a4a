// TUN mode's routes on Windows, made with route.exe, netsh.exe and
// powershell.exe one command after another. Routes are added as active-only
// or plain route.exe routes, so none outlives a reboot; the adapter's
// address and DNS are set but never restored.
#include "platform/windows/routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/output.hpp"
#include "base/printable.hpp"

namespace vorn::platform::windows_routes {
namespace {

// More specific than any default route, so all IPv4 traffic goes to the
// adapter except what the host and bypass routes keep on the gateway.
constexpr std::string_view kHalfDefaults[] = {"0.0.0.0/1", "128.0.0.0/1"};
// Without IPv6 routes applications fall back to IPv4, which the adapter takes.
constexpr std::string_view kBlackholes[] = {"::/1", "8000::/1"};
// The gateway of a route on the adapter itself.
constexpr std::string_view kOnAdapter = "0.0.0.0";
constexpr std::string_view kHalfMask = "128.0.0.0";

std::string cidr_text(const Ipv4Cidr& cidr) {
  return cidr.address.to_string() + "/" + std::to_string(cidr.prefix_length);
}

// netsh is told the adapter's name in double quotes first and, should it
// refuse that (an alias with a double quote of its own), once more bare.
// Failing both, the first error is the one that counts.
template <typename Build>
base::Status<RouteError> run_named(CommandRunner& runner, Build build) {
  auto first = run_checked(runner, build(NameForm::Quoted));
  if (first) return base::Unit{};
  if (run_checked(runner, build(NameForm::Unquoted))) return base::Unit{};
  return base::fail(std::move(first).error());
}

// The adapter may not be listed yet just after it was made: looks again
// every 200 ms for 15 s. A route.exe that cannot start fails at once
// (nothing is changed yet, and waiting would not help).
base::Result<AdapterEntry, RouteError> wait_for_adapter(std::string_view name, CommandRunner& runner) {
  for (int attempt = 1;; ++attempt) {
    auto table = runner.run(print_ipv4_table());
    if (!table) return base::fail(std::move(table).error());
    if (auto entry = find_adapter(table->output, name)) return std::move(*entry);
    if (attempt == kAdapterSearchAttempts) break;
    runner.sleep(kAdapterSearchInterval);
  }
  return base::fail(RouteError{RouteErrorKind::AdapterMissing, "io: TUN adapter `" + std::string(name) +
                                                                   "` did not appear in the Windows interface list"});
}

}  // namespace

std::optional<asio::ip::address_v4> discover_gateway(CommandRunner& runner) {
  auto printed = run_checked(runner, print_default_routes());
  if (!printed) return std::nullopt;
  return find_default_gateway(printed->output);
}

base::Result<AppliedRoutes, RouteError> apply_routes(const RouteRequest& request, CommandRunner& runner) {
  // What can be refused is refused before the first change, so a bad entry
  // never leaves half the routes behind.
  std::vector<Ipv4Cidr> bypass;
  for (const std::string& text : request.bypass_routes) {
    auto cidr = parse_ipv4_cidr(text);
    if (!cidr) return base::fail(RouteError{RouteErrorKind::Invalid, std::move(cidr).error()});
    bypass.push_back(*cidr);
  }
  if (request.dns_servers.empty()) {
    return base::fail(RouteError{RouteErrorKind::Invalid, "TUN mode requires at least one DNS server"});
  }

  auto adapter = wait_for_adapter(request.adapter_name, runner);
  if (!adapter) return base::fail(std::move(adapter).error());
  const std::string& index = adapter->index;
  const std::string& alias = adapter->alias;
  base::err_line("[routes] using Windows interface " + base::printable(index) + " alias `" + base::printable(alias) +
                 "`");

  const std::string mask = dotted_mask(request.tun_prefix_length);
  auto addressed =
      run_named(runner, [&](NameForm form) { return set_address(alias, form, request.tun_address, mask); });
  if (!addressed) return base::fail(std::move(addressed).error());

  // A private network profile keeps Windows from applying public-network
  // rules to the adapter; set-up goes on whatever the script makes of it.
  (void)runner.run(set_network_category(alias));

  // The tunnel's servers and the bypass networks keep the physical gateway.
  // A failure here leaves the routes added so far in place.
  AppliedRoutes applied;
  const std::string gateway = request.gateway.to_string();
  std::vector<Ipv4Cidr> pinned;
  for (const asio::ip::address& upstream : request.upstreams) {
    if (upstream.is_v4()) pinned.push_back(Ipv4Cidr{upstream.to_v4(), 32});
  }
  pinned.insert(pinned.end(), bypass.begin(), bypass.end());
  for (const Ipv4Cidr& cidr : pinned) {
    auto added =
        run_checked(runner, add_bypass_route(cidr.address.to_string(), dotted_mask(cidr.prefix_length), gateway));
    if (!added) return base::fail(std::move(added).error());
    applied.routes.push_back(AppliedRoute{cidr_text(cidr), gateway, std::nullopt});
  }

  // The adapter's DNS points at the split-DNS resolver; Windows takes two.
  const std::string primary = request.dns_servers[0].to_string();
  auto dns = run_named(runner, [&](NameForm form) { return set_primary_dns(alias, form, primary); });
  if (dns && request.dns_servers.size() > 1) {
    const std::string secondary = request.dns_servers[1].to_string();
    dns = run_named(runner, [&](NameForm form) { return add_secondary_dns(alias, form, secondary); });
  }
  if (!dns) {
    remove_routes(applied, runner);
    return base::fail(std::move(dns).error());
  }

  for (const std::string_view prefix : kHalfDefaults) {
    auto added = run_checked(runner, add_adapter_route(prefix, index));
    if (!added) return base::fail(std::move(added).error());
    applied.routes.push_back(AppliedRoute{std::string(prefix), std::string(kOnAdapter), index});
  }

  // Best effort: the exit code is not looked at (netsh also fails when the
  // route is already there).
  for (const std::string_view prefix : kBlackholes) {
    auto ran = runner.run(add_ipv6_blackhole(prefix));
    if (!ran) base::err_line("[routes] IPv6 blackhole add " + std::string(prefix) + " failed: " + ran.error().text);
  }
  applied.ipv6_blackhole = true;
  return applied;
}

void remove_routes(AppliedRoutes& applied, CommandRunner& runner) {
  for (const AppliedRoute& route : applied.routes) {
    if (route.gateway == kOnAdapter && route.interface) {
      (void)runner.run(delete_adapter_route(route.prefix, *route.interface));
      continue;
    }
    const auto cidr = parse_ipv4_cidr(route.prefix);
    if (!cidr) continue;
    (void)runner.run(delete_route(cidr->address.to_string(), dotted_mask(cidr->prefix_length), route.gateway));
  }
  if (applied.ipv6_blackhole) {
    for (const std::string_view prefix : kBlackholes) (void)runner.run(delete_ipv6_blackhole(prefix));
  }
  applied = AppliedRoutes{};
}

// An earlier run that ended without removing its routes left the half
// defaults pointing at an adapter that may no longer carry traffic: the
// machine would have no IPv4 connectivity until they go.
void clean_stale_routes(asio::ip::address_v4 tun_address, std::string_view adapter_name, CommandRunner& runner) {
  auto table = run_checked(runner, print_ipv4_table());
  if (!table) return;
  for (const Ipv4RouteLine& line : select_stale_half_defaults(parse_ipv4_route_lines(table->output), tun_address)) {
    const std::string destination = line.destination.to_string();
    if (!line.gateway) (void)runner.run(delete_adapter_route(destination + "/1", adapter_name));
    const std::string gateway = line.gateway ? line.gateway->to_string() : std::string(kOnAdapter);
    (void)runner.run(delete_route(destination, kHalfMask, gateway));
  }
}

base::Status<RouteError> add_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway, CommandRunner& runner) {
  auto added = run_checked(
      runner, add_bypass_route(network.address.to_string(), dotted_mask(network.prefix_length), gateway.to_string()));
  if (!added) return base::fail(std::move(added).error());
  return base::Unit{};
}

void delete_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway, CommandRunner& runner) {
  (void)runner.run(delete_route(network.address.to_string(), dotted_mask(network.prefix_length), gateway.to_string()));
}

}  // namespace vorn::platform::windows_routes

namespace vorn::platform {

std::optional<asio::ip::address_v4> discover_gateway() {
  windows_routes::SystemCommandRunner runner;
  return windows_routes::discover_gateway(runner);
}

base::Result<AppliedRoutes, RouteError> apply_routes(const RouteRequest& request) {
  windows_routes::SystemCommandRunner runner;
  return windows_routes::apply_routes(request, runner);
}

void remove_routes(AppliedRoutes& applied) {
  windows_routes::SystemCommandRunner runner;
  windows_routes::remove_routes(applied, runner);
}

void clean_stale_routes(asio::ip::address_v4 tun_address, std::string_view adapter_name) {
  windows_routes::SystemCommandRunner runner;
  windows_routes::clean_stale_routes(tun_address, adapter_name, runner);
}

base::Status<RouteError> add_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  windows_routes::SystemCommandRunner runner;
  return windows_routes::add_host_route(network, gateway, runner);
}

void delete_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  windows_routes::SystemCommandRunner runner;
  windows_routes::delete_host_route(network, gateway, runner);
}

}  // namespace vorn::platform
