// The command lines TUN mode's routes are made with (route.exe, netsh.exe,
// powershell.exe) and readers of what route.exe prints. Pure: nothing here
// starts a process, so every line and every parse is testable as data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace vorn::platform::windows_routes {

// One program with its arguments, each one argv element of the child.
struct Command {
  std::string program;
  std::vector<std::string> arguments;

  // Program and arguments joined by single spaces: how error texts show it.
  std::string line() const;

  bool operator==(const Command&) const = default;
};

// How netsh is told the adapter: name="alias" (quoted) or name=alias with the
// alias's own double quotes removed (unquoted), each one argument.
enum class NameForm { Quoted, Unquoted };

std::string name_argument(std::string_view alias, NameForm form);

// `text` as a PowerShell single-quoted string literal.
std::string powershell_quoted(std::string_view text);

Command print_default_routes();
Command print_ipv4_table();
Command set_address(std::string_view alias, NameForm form, asio::ip::address_v4 address, std::string_view mask);
Command set_primary_dns(std::string_view alias, NameForm form, std::string_view server);
Command add_secondary_dns(std::string_view alias, NameForm form, std::string_view server);
// Marks the adapter's network profile private, waiting for Windows to make it.
Command set_network_category(std::string_view alias);
Command add_bypass_route(std::string_view network, std::string_view mask, std::string_view gateway);
Command delete_route(std::string_view network, std::string_view mask, std::string_view gateway);
Command add_adapter_route(std::string_view prefix, std::string_view interface);
Command delete_adapter_route(std::string_view prefix, std::string_view interface);
Command add_ipv6_blackhole(std::string_view prefix);
Command delete_ipv6_blackhole(std::string_view prefix);

// The gateway of the first default route in `route PRINT 0.0.0.0` output
// that goes through a real gateway (not 0.0.0.0, not loopback).
std::optional<asio::ip::address_v4> find_default_gateway(std::string_view output);

// The adapter as `route PRINT` lists it: interface index and alias. Matching
// ignores ASCII case; the alias comes from the lower-cased line.
struct AdapterEntry {
  std::string index;
  std::string alias;

  bool operator==(const AdapterEntry&) const = default;
};

std::optional<AdapterEntry> find_adapter(std::string_view output, std::string_view adapter_name);

// One IPv4 route line of `route PRINT`; an on-link route has no gateway.
struct Ipv4RouteLine {
  asio::ip::address_v4 destination;
  asio::ip::address_v4 netmask;
  std::optional<asio::ip::address_v4> gateway;
  asio::ip::address_v4 interface;

  bool operator==(const Ipv4RouteLine&) const = default;
};

std::vector<Ipv4RouteLine> parse_ipv4_route_lines(std::string_view output);

// The half-default routes (0.0.0.0/1, 128.0.0.0/1) among `lines` that belong
// to `tun_address`, each (prefix, gateway) once, in table order.
std::vector<Ipv4RouteLine> select_stale_half_defaults(const std::vector<Ipv4RouteLine>& lines,
                                                      asio::ip::address_v4 tun_address);

}  // namespace vorn::platform::windows_routes
