// The routes of TUN mode on Linux, set through rtnetlink in the main table:
// the adapter's address and link state, host routes via the physical
// gateway, the half-default routes on the adapter and the IPv6 blackhole.
// Routes get metric 1 and none outlives a reboot. Every route and rule
// added here carries a protocol number of our own, so a run that was
// killed leaves nothing the next start cannot recognise and remove. A route identical to one
// already there counts as added. Errors name the failed step as the `ip`
// command that does the same, so a user can retype it.
#include "platform/routes.hpp"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "base/os_error.hpp"
#include "base/output.hpp"
#include "platform/linux/netlink.hpp"
#include "platform/linux/resolved_dns.hpp"
#include "platform/linux/stale_connections.hpp"

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;
using netlink::Failure;

// The adapter exists once open_tun_device has returned; the short wait
// covers only a re-creation racing with the set-up.
constexpr int kAdapterAttempts = 5;
constexpr auto kAdapterRetryDelay = 200ms;
constexpr std::uint32_t kMetric = 1;
// rtm_protocol and FRA_PROTOCOL of what we add: a number no routing daemon
// uses (see /etc/iproute2/rt_protos).
constexpr std::uint8_t kOwnProtocol = 118;

struct HalfDefault {
  const char* prefix;
  std::uint32_t network;  // host order
};
constexpr HalfDefault kHalfDefaults[] = {{"0.0.0.0/1", 0x00000000}, {"128.0.0.0/1", 0x80000000}};

struct Blackhole {
  const char* prefix;
  std::uint8_t first_byte;
};
constexpr Blackhole kBlackholes[] = {{"::/1", 0x00}, {"8000::/1", 0x80}};

RouteError to_route_error(const Failure& failure, const std::string& operation) {
  const std::error_code code(failure.error, std::system_category());
  if (failure.where == Failure::Where::Socket) return {RouteErrorKind::Io, "io: " + base::os_error_text(code)};
  return {RouteErrorKind::CommandFailed,
          "command failed (" + code.message() + ", os error " + std::to_string(failure.error) + "): " + operation};
}

std::array<std::uint8_t, 4> bytes_of(asio::ip::address_v4 address) { return address.to_bytes(); }

// One route of ours in the main table: IPv4 via a gateway or on an
// interface, or an IPv6 blackhole.
struct Route {
  int family = AF_INET;
  std::array<std::uint8_t, 16> destination{};  // IPv4: the first four bytes
  unsigned prefix_length = 0;
  std::string prefix;  // as written
  std::uint8_t type = RTN_UNICAST;
  std::optional<asio::ip::address_v4> gateway;
  unsigned interface = 0;
  std::string interface_name;  // for the text only
  std::optional<asio::ip::address_v4> source;
  std::optional<std::uint32_t> metric = kMetric;
  std::uint8_t tos = 0;
  std::uint32_t table = RT_TABLE_MAIN;

  static Route via(const Ipv4Cidr& network, asio::ip::address_v4 gateway) {
    Route route;
    auto bytes = bytes_of(network.address);
    std::copy(bytes.begin(), bytes.end(), route.destination.begin());
    route.prefix_length = network.prefix_length;
    route.prefix = network.address.to_string() + "/" + std::to_string(network.prefix_length);
    route.gateway = gateway;
    return route;
  }

  // The `ip` command that makes the same change.
  std::string command(const char* verb) const {
    std::string text = family == AF_INET6 ? "ip -6 route " : "ip route ";
    text += verb;
    if (type == RTN_BLACKHOLE) text += " blackhole";
    text += " " + prefix;
    if (gateway) text += " via " + gateway->to_string();
    if (!gateway && interface != 0) text += " dev " + interface_name;
    if (source) text += " src " + source->to_string();
    if (metric) text += " metric " + std::to_string(*metric);
    if (table != RT_TABLE_MAIN) text += " table " + std::to_string(table);
    return text;
  }

  netlink::Request message(bool add) const {
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(family);
    header.rtm_dst_len = static_cast<unsigned char>(prefix_length);
    header.rtm_tos = tos;
    header.rtm_table = static_cast<unsigned char>(table < 256 ? table : std::uint32_t{RT_TABLE_UNSPEC});
    if (add) {
      header.rtm_protocol = kOwnProtocol;
      header.rtm_type = type;
      // A route on the interface without a gateway reaches only that link.
      header.rtm_scope = !gateway && interface != 0 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    } else {
      header.rtm_scope = RT_SCOPE_NOWHERE;  // any
    }
    // Without EXCL the kernel refuses (EEXIST) only a route identical to an
    // existing one, and adds ours beside a different one of the same key.
    netlink::Request request(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE : 0, header);
    request.attribute(RTA_DST, destination.data(), family == AF_INET6 ? 16 : 4);
    if (gateway) request.attribute(RTA_GATEWAY, bytes_of(*gateway).data(), 4);
    if (interface != 0) request.attribute_u32(RTA_OIF, interface);
    if (source) request.attribute(RTA_PREFSRC, bytes_of(*source).data(), 4);
    if (metric) request.attribute_u32(RTA_PRIORITY, *metric);
    if (table >= 256) request.attribute_u32(RTA_TABLE, table);
    return request;
  }
};

// Linux chooses a packet's way by its destination alone (the weak host
// model): once a host route sends a destination to the gateway, a program's
// connection to it, whose source is the adapter's address, would leave by
// the physical link with that source and never reach the client. Windows
// keeps a source on its own interface; this rule does the same for the
// adapter's address, sending whatever carries it to the adapter. The client's
// own sockets pick their source by the main table, so they do not match it.
constexpr std::uint32_t kAdapterTable = 10702;
constexpr std::uint32_t kAdapterRulePriority = 100;

std::string rule_command(const char* verb, asio::ip::address_v4 source) {
  return std::string("ip rule ") + verb + " from " + source.to_string() + " lookup " + std::to_string(kAdapterTable) +
         " priority " + std::to_string(kAdapterRulePriority);
}

netlink::Request rule_message(bool add, asio::ip::address_v4 source) {
  fib_rule_hdr header{};
  header.family = AF_INET;
  header.src_len = 32;
  header.action = FR_ACT_TO_TBL;
  netlink::Request request(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE : 0, header);
  const auto bytes = source.to_bytes();
  request.attribute(FRA_SRC, bytes.data(), bytes.size());
  request.attribute_u32(FRA_TABLE, kAdapterTable);
  request.attribute_u32(FRA_PRIORITY, kAdapterRulePriority);
  if (add) request.attribute(FRA_PROTOCOL, &kOwnProtocol, 1);
  return request;
}

// The adapter table's one route: everything to the adapter.
Route adapter_table_default(unsigned interface, const std::string& interface_name, asio::ip::address_v4 source) {
  Route route;
  route.prefix = "default";
  route.interface = interface;
  route.interface_name = interface_name;
  route.source = source;
  route.metric.reset();
  route.table = kAdapterTable;
  return route;
}

// Rules are not unique: a run that was killed leaves its rule, and a new
// one would sit beside it. Deletes them all; best effort.
void delete_source_rules(netlink::Socket& socket, asio::ip::address_v4 source) {
  for (int i = 0; i < 16; ++i) {
    auto request = rule_message(false, source);
    if (!socket.execute(request)) break;
  }
}

// The rules of the adapter's address and the adapter table's default route.
void remove_source_rule(netlink::Socket& socket, asio::ip::address_v4 source) {
  delete_source_rules(socket, source);
  Route route = adapter_table_default(0, "", source);
  route.source.reset();
  auto request = route.message(false);
  (void)socket.execute(request);
}

// An identical route already in the table (one an earlier run left behind)
// is what the step wants, so it counts as added.
base::Status<RouteError> add_route(netlink::Socket& socket, const Route& route) {
  auto request = route.message(true);
  auto done = socket.execute(request);
  if (!done && !(done.error().where == Failure::Where::Kernel && done.error().error == EEXIST))
    return base::fail(to_route_error(done.error(), route.command("add")));
  return base::Unit{};
}

void delete_route(netlink::Socket& socket, const Route& route) {
  auto request = route.message(false);
  (void)socket.execute(request);
}

Route half_default(const HalfDefault& half, unsigned interface, const std::string& interface_name,
                   asio::ip::address_v4 source) {
  Route route;
  auto bytes = bytes_of(asio::ip::address_v4(half.network));
  std::copy(bytes.begin(), bytes.end(), route.destination.begin());
  route.prefix_length = 1;
  route.prefix = half.prefix;
  route.interface = interface;
  route.interface_name = interface_name;
  route.source = source;
  return route;
}

Route blackhole(const Blackhole& hole) {
  Route route;
  route.family = AF_INET6;
  route.destination[0] = hole.first_byte;
  route.prefix_length = 1;
  route.prefix = hole.prefix;
  route.type = RTN_BLACKHOLE;
  return route;
}

unsigned find_adapter(const std::string& name) {
  for (int attempt = 1;; ++attempt) {
    if (unsigned index = ::if_nametoindex(name.c_str()); index != 0) return index;
    if (attempt == kAdapterAttempts) return 0;
    std::this_thread::sleep_for(kAdapterRetryDelay);
  }
}

base::Status<RouteError> set_address(netlink::Socket& socket, const RouteRequest& request, unsigned index) {
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  // A length past the byte stays one the kernel refuses instead of wrapping.
  header.ifa_prefixlen = static_cast<unsigned char>(std::min(request.tun_prefix_length, 255u));
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_index = index;
  netlink::Request message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, header);
  const auto address = bytes_of(request.tun_address);
  message.attribute(IFA_LOCAL, address.data(), address.size());
  message.attribute(IFA_ADDRESS, address.data(), address.size());
  if (auto done = socket.execute(message); !done) {
    return base::fail(to_route_error(done.error(), "ip address replace " + request.tun_address.to_string() + "/" +
                                                       std::to_string(request.tun_prefix_length) + " dev " +
                                                       request.adapter_name));
  }
  return base::Unit{};
}

base::Status<RouteError> set_link_up(netlink::Socket& socket, const std::string& name, unsigned index,
                                     std::uint16_t mtu) {
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = static_cast<int>(index);
  header.ifi_flags = IFF_UP;
  header.ifi_change = IFF_UP;
  netlink::Request message(RTM_NEWLINK, 0, header);
  if (mtu != 0) message.attribute_u32(IFLA_MTU, mtu);
  if (auto done = socket.execute(message); !done) {
    const std::string mtu_text = mtu != 0 ? " mtu " + std::to_string(mtu) : "";
    return base::fail(to_route_error(done.error(), "ip link set dev " + name + mtu_text + " up"));
  }
  return base::Unit{};
}

void remove_with(netlink::Socket& socket, AppliedRoutes& applied) {
  for (const AppliedRoute& recorded : applied.routes) {
    auto network = parse_ipv4_cidr(recorded.prefix);
    if (!network) continue;
    Route route = Route::via(*network, asio::ip::address_v4());
    unsigned interface = 0;
    const bool on_adapter = recorded.gateway == "0.0.0.0" && recorded.interface;
    if (on_adapter) {
      const std::string& text = *recorded.interface;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), interface);
      if (ec != std::errc() || end != text.data() + text.size() || interface == 0) continue;
      route.gateway.reset();
      route.interface = interface;
    } else {
      asio::error_code ec;
      route.gateway = asio::ip::make_address_v4(recorded.gateway, ec);
      if (ec) continue;
    }
    delete_route(socket, route);
  }
  if (applied.ipv6_blackhole) {
    for (const Blackhole& hole : kBlackholes) delete_route(socket, blackhole(hole));
  }
  if (applied.source_rule) remove_source_rule(socket, *applied.source_rule);
  applied.routes.clear();
  applied.ipv6_blackhole = false;
  applied.source_rule.reset();
}

// An IPv4 route of the main table as a dump lists it.
struct ListedRoute {
  rtmsg header{};
  std::optional<asio::ip::address_v4> destination;
  std::optional<asio::ip::address_v4> gateway;
  std::optional<asio::ip::address_v4> source;
  unsigned interface = 0;
  std::optional<std::uint32_t> metric;
};

std::optional<asio::ip::address_v4> ipv4_attribute(const netlink::Attributes& attributes, std::uint16_t type) {
  auto data = attributes.find(type);
  if (data.size() != 4) return std::nullopt;
  return asio::ip::address_v4({data[0], data[1], data[2], data[3]});
}

base::Result<std::vector<ListedRoute>, Failure> main_table_routes(netlink::Socket& socket) {
  rtmsg filter{};
  filter.rtm_family = AF_INET;
  netlink::Request request(RTM_GETROUTE, 0, filter);
  std::vector<ListedRoute> routes;
  auto done = socket.dump(request, [&routes](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    auto header = netlink::fixed_header<rtmsg>(message);
    if (!header || header->rtm_family != AF_INET) return;
    netlink::Attributes attributes(message, sizeof(rtmsg));
    // Tables above 255 are named only by the attribute.
    if (attributes.u32(RTA_TABLE).value_or(header->rtm_table) != RT_TABLE_MAIN) return;
    routes.push_back({*header, ipv4_attribute(attributes, RTA_DST), ipv4_attribute(attributes, RTA_GATEWAY),
                      ipv4_attribute(attributes, RTA_PREFSRC), attributes.u32(RTA_OIF).value_or(0),
                      attributes.u32(RTA_PRIORITY)});
  });
  if (!done) return base::fail(done.error());
  return routes;
}

// The interfaces that carry `address`.
std::set<unsigned> interfaces_with(netlink::Socket& socket, asio::ip::address_v4 address) {
  ifaddrmsg filter{};
  filter.ifa_family = AF_INET;
  netlink::Request request(RTM_GETADDR, 0, filter);
  std::set<unsigned> interfaces;
  (void)socket.dump(request, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWADDR) return;
    auto header = netlink::fixed_header<ifaddrmsg>(message);
    if (!header || header->ifa_family != AF_INET) return;
    netlink::Attributes attributes(message, sizeof(ifaddrmsg));
    if (ipv4_attribute(attributes, IFA_LOCAL) == address) interfaces.insert(header->ifa_index);
  });
  return interfaces;
}

}  // namespace

base::Result<AppliedRoutes, RouteError> apply_routes_with(const RouteRequest& request, const ResolvedAccess& access) {
  std::vector<Ipv4Cidr> bypass;
  for (const std::string& text : request.bypass_routes) {
    auto network = parse_ipv4_cidr(text);
    if (!network) return base::fail(RouteError{RouteErrorKind::Invalid, std::move(network).error()});
    bypass.push_back(*network);
  }
  if (request.dns_servers.empty())
    return base::fail(RouteError{RouteErrorKind::Invalid, "TUN mode requires at least one DNS server"});

  auto socket = netlink::Socket::open();
  if (!socket) return base::fail(to_route_error(socket.error(), ""));

  const unsigned index = find_adapter(request.adapter_name);
  if (index == 0) {
    return base::fail(RouteError{RouteErrorKind::AdapterMissing, "io: TUN adapter `" + request.adapter_name +
                                                                     "` did not appear in the Linux interface list"});
  }
  base::err_line("[routes] using Linux interface " + std::to_string(index) + " alias `" + request.adapter_name + "`");

  if (auto done = set_address(*socket, request, index); !done) return base::fail(std::move(done).error());
  if (auto done = set_link_up(*socket, request.adapter_name, index, request.mtu); !done)
    return base::fail(std::move(done).error());

  AppliedRoutes applied;
  // Host routes keep the tunnel's own servers and the bypass networks on the
  // physical network; a failure leaves those added so far in place.
  std::vector<Ipv4Cidr> pinned;
  for (const auto& upstream : request.upstreams) {
    if (upstream.is_v4()) pinned.push_back({upstream.to_v4(), 32});
  }
  pinned.insert(pinned.end(), bypass.begin(), bypass.end());
  for (const Ipv4Cidr& network : pinned) {
    const Route route = Route::via(network, request.gateway);
    if (auto added = add_route(*socket, route); !added) return base::fail(std::move(added).error());
    applied.routes.push_back({route.prefix, request.gateway.to_string(), std::nullopt});
  }

  const std::span<const asio::ip::address> servers(request.dns_servers.data(),
                                                   std::min<std::size_t>(request.dns_servers.size(), 2));
  if (resolved_running(access)) {
    if (auto set = set_link_dns(access, request.adapter_name, servers); !set) {
      remove_with(*socket, applied);
      return base::fail(std::move(set).error());
    }
  } else {
    base::err_line(
        "[routes] systemd-resolved is not running; the system resolver is left unchanged (DNS servers of the adapter "
        "not set)");
  }

  for (const HalfDefault& half : kHalfDefaults) {
    const Route route = half_default(half, index, request.adapter_name, request.tun_address);
    if (auto added = add_route(*socket, route); !added) return base::fail(std::move(added).error());
    applied.routes.push_back({route.prefix, "0.0.0.0", std::to_string(index)});
  }

  if (auto added = add_route(*socket, adapter_table_default(index, request.adapter_name, request.tun_address)); !added)
    return base::fail(std::move(added).error());
  applied.source_rule = request.tun_address;
  delete_source_rules(*socket, request.tun_address);
  auto rule = rule_message(true, request.tun_address);
  if (auto done = socket->execute(rule); !done)
    return base::fail(to_route_error(done.error(), rule_command("add", request.tun_address)));

  // Applications that find no IPv6 route fall back to IPv4, which the
  // adapter carries. Never fatal: the kernel may have IPv6 turned off.
  for (const Blackhole& hole : kBlackholes) {
    if (auto added = add_route(*socket, blackhole(hole)); !added) {
      base::err_line(std::string("[routes] IPv6 blackhole add ") + hole.prefix + " failed: " + added.error().text);
    }
  }
  applied.ipv6_blackhole = true;
  return applied;
}

base::Result<AppliedRoutes, RouteError> apply_routes(const RouteRequest& request) {
  return apply_routes_with(request, ResolvedAccess{});
}

void remove_routes(AppliedRoutes& applied) {
  auto socket = netlink::Socket::open();
  if (socket) {
    remove_with(*socket, applied);
    return;
  }
  applied = AppliedRoutes{};
}

// The first default route with a usable gateway. The kernel lists the
// routes of one prefix in the order it prefers them, lowest metric first,
// so that is the one it uses. Multipath default routes name no single
// gateway and are passed over.
std::optional<asio::ip::address_v4> discover_gateway() {
  auto socket = netlink::Socket::open();
  if (!socket) return std::nullopt;
  auto routes = main_table_routes(*socket);
  if (!routes) return std::nullopt;
  for (const ListedRoute& route : *routes) {
    if (route.header.rtm_dst_len != 0 || !route.gateway) continue;
    if (route.gateway->is_unspecified() || route.gateway->to_bytes()[0] == 127) continue;
    return route.gateway;
  }
  return std::nullopt;
}

namespace {

// Every route of ours in any table of `family`, deleted as listed.
void remove_own_routes(netlink::Socket& socket, unsigned char family) {
  rtmsg filter{};
  filter.rtm_family = family;
  netlink::Request request(RTM_GETROUTE, 0, filter);
  std::vector<netlink::Request> deletions;
  (void)socket.dump(request, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    auto header = netlink::fixed_header<rtmsg>(message);
    if (!header || header->rtm_protocol != kOwnProtocol) return;
    netlink::Attributes attributes(message, sizeof(rtmsg));
    rtmsg key = *header;
    key.rtm_scope = RT_SCOPE_NOWHERE;
    netlink::Request deletion(RTM_DELROUTE, 0, key);
    for (std::uint16_t type : {RTA_DST, RTA_GATEWAY, RTA_PRIORITY, RTA_TABLE, RTA_OIF}) {
      if (type == RTA_OIF && header->rtm_type != RTN_UNICAST) continue;
      auto data = attributes.find(type);
      if (!data.empty()) deletion.attribute(type, data.data(), data.size());
    }
    deletions.push_back(std::move(deletion));
  });
  for (netlink::Request& deletion : deletions) (void)socket.execute(deletion);
}

// Every rule of ours of `family`.
void remove_own_rules(netlink::Socket& socket, unsigned char family) {
  fib_rule_hdr filter{};
  filter.family = family;
  netlink::Request request(RTM_GETRULE, 0, filter);
  std::vector<netlink::Request> deletions;
  (void)socket.dump(request, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWRULE) return;
    auto header = netlink::fixed_header<fib_rule_hdr>(message);
    if (!header) return;
    netlink::Attributes attributes(message, sizeof(fib_rule_hdr));
    auto protocol = attributes.find(FRA_PROTOCOL);
    if (protocol.size() != 1 || protocol[0] != kOwnProtocol) return;
    netlink::Request deletion(RTM_DELRULE, 0, *header);
    for (std::uint16_t type : {FRA_PRIORITY, FRA_SRC, FRA_DST, FRA_TABLE, FRA_FWMARK, FRA_PROTOCOL}) {
      auto data = attributes.find(type);
      if (!data.empty()) deletion.attribute(type, data.data(), data.size());
    }
    deletions.push_back(std::move(deletion));
  });
  for (netlink::Request& deletion : deletions) (void)socket.execute(deletion);
}

}  // namespace

// A half-default route is the TUN address's when it names that address as
// its source or gateway, or leaves through an interface that carries it.
// The adapter may have been re-created since, so its name decides nothing.
void clean_stale_routes(asio::ip::address_v4 tun_address, std::string_view /*adapter_name*/) {
  auto socket = netlink::Socket::open();
  if (!socket) return;
  // What an earlier run added, by its mark, in both families; then what a
  // run from before the mark left, by its shape.
  for (unsigned char family : {AF_INET, AF_INET6}) {
    remove_own_rules(*socket, family);
    remove_own_routes(*socket, family);
  }
  abort_stale_connections(tun_address);
  auto routes = main_table_routes(*socket);
  if (!routes) return;
  remove_source_rule(*socket, tun_address);
  const std::set<unsigned> carriers = interfaces_with(*socket, tun_address);
  for (const ListedRoute& listed : *routes) {
    if (listed.header.rtm_dst_len != 1 || !listed.destination) continue;
    const std::uint32_t network = listed.destination->to_uint();
    if (network != 0x00000000 && network != 0x80000000) continue;
    const bool ours = listed.source == tun_address || listed.gateway == tun_address ||
                      (listed.interface != 0 && carriers.count(listed.interface) != 0);
    if (!ours) continue;
    // Deleted as listed, down to its metric, so no other route of the same
    // prefix goes with it.
    Route route = Route::via({*listed.destination, 1}, listed.gateway.value_or(asio::ip::address_v4()));
    route.gateway = listed.gateway;
    route.interface = listed.interface;
    route.source = listed.source;
    route.metric = listed.metric;
    route.tos = listed.header.rtm_tos;
    delete_route(*socket, route);
  }
}

base::Status<RouteError> add_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  auto socket = netlink::Socket::open();
  if (!socket) return base::fail(to_route_error(socket.error(), ""));
  return add_route(*socket, Route::via(network, gateway));
}

void delete_host_route(const Ipv4Cidr& network, asio::ip::address_v4 gateway) {
  auto socket = netlink::Socket::open();
  if (socket) delete_route(*socket, Route::via(network, gateway));
}

}  // namespace vorn::platform
