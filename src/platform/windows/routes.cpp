// TUN mode's routes on Windows, made with IP Helper calls on the adapter's
// LUID: no tool output is parsed, so neither a localized system nor an
// adapter whose description differs from its alias can mislead the set-up.
// Routes are added to the active store only, so none outlives a reboot, and
// each is written to the route journal first, so none outlives a killed
// client past its next start; the adapter's address and DNS are set but
// never restored.
#include "platform/windows/routes.hpp"

#include <algorithm>
#include <mutex>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/output.hpp"
#include "base/printable.hpp"
#include "platform/windows/elevation.hpp"
#include "platform/windows/wintun_library.hpp"

namespace vorn::platform::windows_routes {
namespace {

// More specific than any default route, so all IPv4 traffic goes to the
// adapter except what the host and bypass routes keep on the gateway.
const Ipv4Cidr kHalfDefaults[] = {{asio::ip::address_v4(0u), 1}, {asio::ip::address_v4(0x80000000u), 1}};
// Without IPv6 routes applications fall back to IPv4, which the adapter takes.
constexpr std::string_view kBlackholes[] = {"::/1", "8000::/1"};
// The gateway of a route on the adapter itself.
constexpr std::string_view kOnAdapter = "0.0.0.0";

SOCKADDR_INET ipv4_socket_address(asio::ip::address_v4 address) {
  SOCKADDR_INET out{};
  out.Ipv4.sin_family = AF_INET;
  const auto bytes = address.to_bytes();
  std::memcpy(&out.Ipv4.sin_addr, bytes.data(), bytes.size());
  return out;
}

asio::ip::address_v4 ipv4_of(const SOCKADDR_INET& address) {
  asio::ip::address_v4::bytes_type bytes{};
  std::memcpy(bytes.data(), &address.Ipv4.sin_addr, bytes.size());
  return asio::ip::address_v4(bytes);
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// An entry that is there already is what was asked for (a leftover of this
// adapter, or a host route direct egress pinned meanwhile).
bool made(DWORD error) { return error == NO_ERROR || error == ERROR_OBJECT_ALREADY_EXISTS; }

// Written down first: a kill between the two leaves it listed, not lost.
DWORD add_route(RouteOperations& ops, RouteJournal* journal, const MIB_IPFORWARD_ROW2& row) {
  if (journal != nullptr && !journal->note(row)) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      base::err_line("warn: [routes] the list of added routes cannot be written; a killed client's routes stay");
    });
  }
  return ops.create_route(row);
}

struct AdapterIdentity {
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  std::wstring alias;
  GUID guid{};
};

// The adapter is known by the LUID its driver gave it; only without one is
// it looked up by its alias. A freshly made adapter may not be known to IP
// Helper at once: looks again every 200 ms for 15 s.
base::Result<AdapterIdentity, RouteError> identify_adapter(const RouteRequest& request, RouteOperations& ops) {
  AdapterIdentity id;
  const std::wstring name = widen(request.adapter_name);
  DWORD error = NO_ERROR;
  for (int attempt = 1;; ++attempt) {
    id.luid.Value = request.adapter_luid;
    error = id.luid.Value != 0 ? NO_ERROR : ops.alias_to_luid(name, id.luid);
    if (error == NO_ERROR) error = ops.luid_to_index(id.luid, id.index);
    if (error == NO_ERROR) error = ops.luid_to_alias(id.luid, id.alias);
    if (error == NO_ERROR) error = ops.luid_to_guid(id.luid, id.guid);
    if (error == NO_ERROR) return id;
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NOT_FOUND) return base::fail(api_error("adapter", error));
    if (attempt == kAdapterSearchAttempts) break;
    ops.sleep(kAdapterSearchInterval);
  }
  return base::fail(RouteError{RouteErrorKind::AdapterMissing, "io: TUN adapter `" + request.adapter_name +
                                                                   "` did not appear in the Windows interface list"});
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

// The adapter's DNS points at the split-DNS resolver; Windows takes two.
// Without SetInterfaceDnsSettings, netsh does it.
base::Status<RouteError> set_dns(const RouteRequest& request, const AdapterIdentity& adapter, RouteOperations& ops,
                                 CommandRunner& runner) {
  std::wstring servers = widen(request.dns_servers[0].to_string());
  if (request.dns_servers.size() > 1) servers += L"," + widen(request.dns_servers[1].to_string());
  const DWORD error = ops.set_dns_servers(adapter.guid, servers);
  if (error == NO_ERROR) return base::Unit{};
  if (error != kCallMissing) return base::fail(api_error("SetInterfaceDnsSettings", error));
  const std::string alias = narrow(adapter.alias);
  const std::string primary = request.dns_servers[0].to_string();
  auto dns = run_named(runner, [&](NameForm form) { return set_primary_dns(alias, form, primary); });
  if (dns && request.dns_servers.size() > 1) {
    const std::string secondary = request.dns_servers[1].to_string();
    dns = run_named(runner, [&](NameForm form) { return add_secondary_dns(alias, form, secondary); });
  }
  return dns;
}

// A private network keeps Windows from applying public-network rules to the
// adapter; set-up goes on whatever comes of it. Without the network list
// manager, PowerShell does it.
void set_private_category(const AdapterIdentity& adapter, RouteOperations& ops, CommandRunner& runner) {
  for (int attempt = 1; attempt <= kCategoryAttempts; ++attempt) {
    const DWORD error = ops.set_private_category(adapter.guid);
    if (error == kCallMissing) {
      (void)runner.run(set_network_category(narrow(adapter.alias)));
      return;
    }
    if (error != ERROR_NOT_FOUND) return;
    if (attempt < kCategoryAttempts) ops.sleep(kCategoryInterval);
  }
}

MIB_IPFORWARD_ROW2 applied_row(const AppliedRoute& route) {
  const auto prefix = parse_ipv4_cidr(route.prefix);
  asio::error_code ec;
  const auto gateway = asio::ip::make_address_v4(route.gateway, ec);
  NET_LUID luid{};
  luid.Value = route.interface_luid;
  return ipv4_route_row(prefix ? *prefix : Ipv4Cidr{}, ec ? asio::ip::address_v4() : gateway, luid);
}

// InitializeIpForwardEntry's values, set here because not every system that
// runs the client has that call: lifetimes without end, a route that serves
// loopback traffic too and is not published.
MIB_IPFORWARD_ROW2 route_row() {
  MIB_IPFORWARD_ROW2 row{};
  row.ValidLifetime = 0xffffffff;
  row.PreferredLifetime = 0xffffffff;
  row.Loopback = TRUE;
  row.AutoconfigureAddress = TRUE;
  row.Publish = FALSE;
  row.Immortal = TRUE;
  row.Origin = NlroManual;
  return row;
}

}  // namespace

MIB_IPFORWARD_ROW2 ipv4_route_row(const Ipv4Cidr& prefix, asio::ip::address_v4 next_hop, NET_LUID luid) {
  MIB_IPFORWARD_ROW2 row = route_row();
  row.InterfaceLuid = luid;
  row.DestinationPrefix.Prefix = ipv4_socket_address(prefix.address);
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(prefix.prefix_length);
  row.NextHop = ipv4_socket_address(next_hop);
  row.Metric = kRouteMetric;
  row.Protocol = RouteProtocolNetMgmt;
  return row;
}

MIB_IPFORWARD_ROW2 ipv6_blackhole_row(std::string_view prefix) {
  MIB_IPFORWARD_ROW2 row = route_row();
  row.InterfaceIndex = kLoopbackIndex;
  row.DestinationPrefix.Prefix.Ipv6.sin6_family = AF_INET6;
  const auto slash = prefix.find('/');
  const auto address = asio::ip::make_address_v6(std::string(prefix.substr(0, slash)));
  const auto bytes = address.to_bytes();
  std::memcpy(&row.DestinationPrefix.Prefix.Ipv6.sin6_addr, bytes.data(), bytes.size());
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(std::stoi(std::string(prefix.substr(slash + 1))));
  row.NextHop.Ipv6.sin6_family = AF_INET6;
  row.Metric = kRouteMetric;
  row.Protocol = RouteProtocolNetMgmt;
  return row;
}

RouteError api_error(std::string_view what, DWORD error) {
  std::string text = "io: " + std::string(what) + ": " + windows_error_text(error);
  if (error == ERROR_ACCESS_DENIED) text += std::string("; ") + std::string(kRunAsAdministrator);
  return RouteError{RouteErrorKind::Io, std::move(text)};
}

// The default route through a real gateway that the system prefers: the
// lowest metric, route and interface together, as the system adds them.
std::optional<asio::ip::address_v4> discover_gateway(RouteOperations& ops) {
  std::vector<MIB_IPFORWARD_ROW2> rows;
  if (ops.routes(AF_INET, rows) != NO_ERROR) return std::nullopt;
  std::optional<asio::ip::address_v4> found;
  ULONG best = 0;
  for (const MIB_IPFORWARD_ROW2& row : rows) {
    if (row.DestinationPrefix.PrefixLength != 0 || row.NextHop.si_family != AF_INET) continue;
    const auto gateway = ipv4_of(row.NextHop);
    if (gateway.is_unspecified() || gateway.to_bytes()[0] == 127) continue;
    ULONG interface_metric = 0;
    if (ops.ipv4_interface_metric(row.InterfaceLuid, interface_metric) != NO_ERROR) continue;
    const ULONG metric = row.Metric + interface_metric;
    if (!found || metric < best) {
      found = gateway;
      best = metric;
    }
  }
  return found;
}

base::Result<AppliedRoutes, RouteError> apply_routes(const RouteRequest& request, RouteOperations& ops,
                                                     CommandRunner& runner, RouteJournal* journal) {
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

  auto adapter = identify_adapter(request, ops);
  if (!adapter) return base::fail(std::move(adapter).error());
  base::err_line("[routes] using Windows interface " + std::to_string(adapter->index) + " alias `" +
                 base::printable(narrow(adapter->alias)) + "`");

  // InitializeUnicastIpAddressEntry's values, set here for the same reason.
  MIB_UNICASTIPADDRESS_ROW address{};
  address.PrefixOrigin = IpPrefixOriginManual;
  address.SuffixOrigin = IpSuffixOriginManual;
  address.ValidLifetime = 0xffffffff;
  address.PreferredLifetime = 0xffffffff;
  address.InterfaceLuid = adapter->luid;
  address.Address = ipv4_socket_address(request.tun_address);
  address.OnLinkPrefixLength = static_cast<UINT8>(request.tun_prefix_length);
  address.DadState = IpDadStatePreferred;
  if (DWORD e = ops.add_address(address); !made(e)) return base::fail(api_error("CreateUnicastIpAddressEntry", e));
  if (request.mtu != 0) {
    if (DWORD e = ops.set_ipv4_mtu(adapter->luid, request.mtu); e != NO_ERROR) {
      base::err_line("[routes] MTU " + std::to_string(request.mtu) + " not set: " + windows_error_text(e));
    }
  }

  set_private_category(*adapter, ops, runner);

  // The tunnel's servers and the bypass networks keep the physical gateway.
  // A failure here leaves the routes added so far in place.
  AppliedRoutes applied;
  std::vector<Ipv4Cidr> pinned;
  for (const asio::ip::address& upstream : request.upstreams) {
    if (upstream.is_v4()) pinned.push_back(Ipv4Cidr{upstream.to_v4(), 32});
  }
  pinned.insert(pinned.end(), bypass.begin(), bypass.end());
  NET_LUID physical{};
  if (!pinned.empty()) {
    const SOCKADDR_INET gateway = ipv4_socket_address(request.gateway);
    if (DWORD e = ops.best_interface(gateway, physical); e != NO_ERROR) {
      return base::fail(api_error("GetBestRoute2 " + request.gateway.to_string(), e));
    }
  }
  for (const Ipv4Cidr& cidr : pinned) {
    const DWORD e = add_route(ops, journal, ipv4_route_row(cidr, request.gateway, physical));
    if (!made(e)) return base::fail(api_error("CreateIpForwardEntry2 " + cidr.text(), e));
    applied.routes.push_back(AppliedRoute{cidr.text(), request.gateway.to_string(), std::nullopt, physical.Value});
  }

  if (auto dns = set_dns(request, *adapter, ops, runner); !dns) {
    remove_routes(applied, ops, journal);
    return base::fail(std::move(dns).error());
  }

  const std::string index = std::to_string(adapter->index);
  for (const Ipv4Cidr& half : kHalfDefaults) {
    const DWORD e = add_route(ops, journal, ipv4_route_row(half, asio::ip::address_v4(), adapter->luid));
    if (!made(e)) return base::fail(api_error("CreateIpForwardEntry2 " + half.text(), e));
    applied.routes.push_back(AppliedRoute{half.text(), std::string(kOnAdapter), index, adapter->luid.Value});
  }

  // Never fatal: without it applications may still reach IPv6 directly.
  for (const std::string_view prefix : kBlackholes) {
    const DWORD e = add_route(ops, journal, ipv6_blackhole_row(prefix));
    if (!made(e)) {
      base::err_line("[routes] IPv6 blackhole add " + std::string(prefix) + " failed: " + windows_error_text(e));
    }
  }
  applied.ipv6_blackhole = true;
  return applied;
}

void remove_routes(AppliedRoutes& applied, RouteOperations& ops, RouteJournal* journal) {
  for (const AppliedRoute& route : applied.routes) (void)ops.delete_route(applied_row(route));
  if (applied.ipv6_blackhole) {
    for (const std::string_view prefix : kBlackholes) (void)ops.delete_route(ipv6_blackhole_row(prefix));
  }
  if (journal != nullptr) journal->clear();
  applied = AppliedRoutes{};
}

// An earlier run that ended without removing its routes left the half
// defaults pointing at an adapter that may no longer carry traffic: the
// machine would have no IPv4 connectivity until they go. A route is the
// TUN address's when it goes through that address or sits on an interface
// that carries it.
void clean_stale_routes(asio::ip::address_v4 tun_address, RouteOperations& ops, RouteJournal* journal) {
  // What a killed run listed goes first, whatever it was: the host routes
  // and the IPv6 blackhole would otherwise stay until the next reboot.
  if (journal != nullptr) {
    for (const MIB_IPFORWARD_ROW2& row : journal->rows()) (void)ops.delete_route(row);
    journal->clear();
  }
  std::vector<MIB_IPFORWARD_ROW2> rows;
  if (ops.routes(AF_INET, rows) != NO_ERROR) return;
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  (void)ops.ipv4_addresses(addresses);
  const auto carries_tun_address = [&](const NET_LUID& luid) {
    return std::any_of(addresses.begin(), addresses.end(), [&](const MIB_UNICASTIPADDRESS_ROW& a) {
      return a.InterfaceLuid.Value == luid.Value && ipv4_of(a.Address) == tun_address;
    });
  };
  for (const MIB_IPFORWARD_ROW2& row : rows) {
    if (row.DestinationPrefix.PrefixLength != 1) continue;
    const auto destination = ipv4_of(row.DestinationPrefix.Prefix);
    if (destination != kHalfDefaults[0].address && destination != kHalfDefaults[1].address) continue;
    if (ipv4_of(row.NextHop) != tun_address && !carries_tun_address(row.InterfaceLuid)) continue;
    (void)ops.delete_route(row);
  }
}

base::Status<RouteError> add_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway, RouteOperations& ops,
                                        RouteJournal* journal) {
  NET_LUID physical{};
  if (DWORD e = ops.best_interface(ipv4_socket_address(gateway), physical); e != NO_ERROR) {
    return base::fail(api_error("GetBestRoute2 " + gateway.to_string(), e));
  }
  const DWORD e = add_route(ops, journal, ipv4_route_row(network, gateway, physical));
  if (!made(e)) return base::fail(api_error("CreateIpForwardEntry2 " + network.text(), e));
  return base::Unit{};
}

void delete_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway, RouteOperations& ops) {
  NET_LUID physical{};
  if (ops.best_interface(ipv4_socket_address(gateway), physical) != NO_ERROR) return;
  (void)ops.delete_route(ipv4_route_row(network, gateway, physical));
}

}  // namespace vorn::platform::windows_routes

namespace vorn::platform {
namespace {

// The journal of this user's client; none when the folder is unknown.
windows_routes::RouteJournal* system_journal() {
  static windows_routes::RouteJournal* const journal = []() -> windows_routes::RouteJournal* {
    auto path = windows_routes::system_journal_path();
    return path ? new windows_routes::RouteJournal(std::move(*path)) : nullptr;
  }();
  return journal;
}

}  // namespace

std::optional<asio::ip::address_v4> discover_gateway() {
  windows_routes::SystemRouteOperations ops;
  return windows_routes::discover_gateway(ops);
}

base::Result<AppliedRoutes, RouteError> apply_routes(const RouteRequest& request) {
  windows_routes::SystemRouteOperations ops;
  windows_routes::SystemCommandRunner runner;
  return windows_routes::apply_routes(request, ops, runner, system_journal());
}

void remove_routes(AppliedRoutes& applied) {
  windows_routes::SystemRouteOperations ops;
  windows_routes::remove_routes(applied, ops, system_journal());
}

void clean_stale_routes(asio::ip::address_v4 tun_address, std::string_view) {
  windows_routes::SystemRouteOperations ops;
  windows_routes::clean_stale_routes(tun_address, ops, system_journal());
}

base::Status<RouteError> add_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  windows_routes::SystemRouteOperations ops;
  return windows_routes::add_host_route(network, gateway, ops, system_journal());
}

void delete_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  windows_routes::SystemRouteOperations ops;
  windows_routes::delete_host_route(network, gateway, ops);
}

}  // namespace vorn::platform
