#include "platform/windows/route_commands.hpp"

#include <algorithm>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/socket_address.hpp"

namespace vorn::platform::windows_routes {
namespace {

const asio::ip::address_v4 kHalfMask(0x80000000u);
const asio::ip::address_v4 kUpperHalf(0x80000000u);

Command netsh(std::vector<std::string> arguments) { return Command{"netsh.exe", std::move(arguments)}; }
Command route(std::vector<std::string> arguments) { return Command{"route.exe", std::move(arguments)}; }

std::string str(std::string_view text) { return std::string(text); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `f` with each line, without its line break.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = base::ascii_lower(c);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The alias of an interface-list line ("  17...00 15 5d 01 02 03 ......name"
// or " 17...........................name"): what follows the first run of six
// or more dots. Without such a run, the line less its leading index, dots and
// spaces.
std::string_view alias_of(std::string_view line) {
  const auto dots = line.find("......");
  if (dots != std::string_view::npos) {
    std::string_view rest = line.substr(dots);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    return trim(rest);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '.' || is_digit(line.front()))) line.remove_prefix(1);
  return trim(line);
}

}  // namespace

std::string Command::line() const {
  std::string out = program;
  for (const std::string& argument : arguments) {
    out += ' ';
    out += argument;
  }
  return out;
}

std::string name_argument(std::string_view alias, NameForm form) {
  if (form == NameForm::Quoted) return "name=\"" + str(alias) + "\"";
  std::string bare = str(alias);
  std::erase(bare, '"');
  return "name=" + bare;
}

// PowerShell ends a single-quoted string at ' and also at the typographic
// single quotes U+2018 to U+201B; doubling any of them keeps it literal, so
// an alias cannot end the string and add to the script.
std::string powershell_quoted(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    const bool typographic = i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
                             static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                             static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
                             static_cast<unsigned char>(text[i + 2]) <= 0x9B;
    if (typographic) {
      const std::string_view quote = text.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
      continue;
    }
    out += text[i];
  }
  out += '\'';
  return out;
}

Command print_default_routes() { return route({"PRINT", "0.0.0.0"}); }
Command print_ipv4_table() { return route({"PRINT", "-4"}); }

Command set_address(std::string_view alias, NameForm form, asio::ip::address_v4 address, std::string_view mask) {
  return netsh(
      {"interface", "ip", "set", "address", name_argument(alias, form), "static", address.to_string(), str(mask)});
}

Command set_primary_dns(std::string_view alias, NameForm form, std::string_view server) {
  return netsh({"interface", "ip", "set", "dns", name_argument(alias, form), "static", str(server)});
}

Command add_secondary_dns(std::string_view alias, NameForm form, std::string_view server) {
  return netsh({"interface", "ip", "add", "dns", name_argument(alias, form), str(server), "index=2"});
}

// Windows makes the profile a moment after the adapter appears: the script
// waits up to ten times 200 ms for it.
Command set_network_category(std::string_view alias) {
  std::string script = "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceAlias " +
                       powershell_quoted(alias) +
                       " -ErrorAction SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile "
                       "-NetworkCategory Private -ErrorAction SilentlyContinue; break; }; Start-Sleep -Milliseconds "
                       "200; }";
  return Command{"powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::move(script)}};
}

Command add_bypass_route(std::string_view network, std::string_view mask, std::string_view gateway) {
  return route({"add", str(network), "mask", str(mask), str(gateway), "metric", "1"});
}

Command delete_route(std::string_view network, std::string_view mask, std::string_view gateway) {
  return route({"delete", str(network), "mask", str(mask), str(gateway)});
}

Command add_adapter_route(std::string_view prefix, std::string_view interface) {
  return netsh({"interface", "ipv4", "add", "route", "prefix=" + str(prefix), "interface=" + str(interface),
                "nexthop=0.0.0.0", "metric=1", "store=active"});
}

Command delete_adapter_route(std::string_view prefix, std::string_view interface) {
  return netsh({"interface", "ipv4", "delete", "route", "prefix=" + str(prefix), "interface=" + str(interface),
                "nexthop=0.0.0.0", "store=active"});
}

// Interface 1 is the loopback pseudo-interface: what goes there is dropped.
Command add_ipv6_blackhole(std::string_view prefix) {
  return netsh({"interface", "ipv6", "add", "route", str(prefix), "1", "metric=1", "store=active"});
}

Command delete_ipv6_blackhole(std::string_view prefix) {
  return netsh({"interface", "ipv6", "delete", "route", str(prefix), "1"});
}

std::optional<asio::ip::address_v4> find_default_gateway(std::string_view output) {
  std::optional<asio::ip::address_v4> found;
  for_each_line(output, [&](std::string_view line) {
    const auto cols = columns(line);
    if (cols.size() < 3 || cols[0] != "0.0.0.0" || cols[1] != "0.0.0.0") return false;
    const auto gateway = base::parse_ipv4_address(cols[2]);
    if (!gateway || gateway->is_unspecified() || gateway->to_bytes()[0] == 127) return false;
    found = gateway;
    return true;
  });
  return found;
}

// Only a line that starts with an index is an interface-list line: the
// headers and route lines of the same output cannot be taken for the adapter
// even when they contain its name.
std::optional<AdapterEntry> find_adapter(std::string_view output, std::string_view adapter_name) {
  const std::string name = ascii_lowered(adapter_name);
  std::optional<AdapterEntry> found;
  for_each_line(output, [&](std::string_view raw) {
    const std::string line = ascii_lowered(raw);
    if (line.find(name) == std::string::npos) return false;
    const std::string_view view = line;
    const auto first = view.find_first_not_of(" \t");
    if (first == std::string_view::npos || !is_digit(view[first])) return false;
    std::size_t end = first;
    while (end < view.size() && is_digit(view[end])) ++end;
    const std::string_view alias = alias_of(view);
    found = AdapterEntry{str(view.substr(first, end - first)), alias.empty() ? str(adapter_name) : str(alias)};
    return true;
  });
  return found;
}

std::vector<Ipv4RouteLine> parse_ipv4_route_lines(std::string_view output) {
  std::vector<Ipv4RouteLine> lines;
  for_each_line(output, [&](std::string_view line) {
    const auto cols = columns(line);
    if (cols.size() < 4) return false;
    const auto destination = base::parse_ipv4_address(cols[0]);
    const auto netmask = base::parse_ipv4_address(cols[1]);
    const auto interface = base::parse_ipv4_address(cols[3]);
    if (!destination || !netmask || !interface) return false;
    std::optional<asio::ip::address_v4> gateway;
    if (!base::ascii_iequals(cols[2], "on-link")) {
      gateway = base::parse_ipv4_address(cols[2]);
      if (!gateway) return false;
    }
    lines.push_back(Ipv4RouteLine{*destination, *netmask, gateway, *interface});
    return false;
  });
  return lines;
}

std::vector<Ipv4RouteLine> select_stale_half_defaults(const std::vector<Ipv4RouteLine>& lines,
                                                      asio::ip::address_v4 tun_address) {
  std::vector<Ipv4RouteLine> selected;
  for (const Ipv4RouteLine& line : lines) {
    const bool half_default =
        (line.destination.is_unspecified() || line.destination == kUpperHalf) && line.netmask == kHalfMask;
    if (!half_default) continue;
    const bool ours = line.interface == tun_address || (line.gateway && *line.gateway == tun_address);
    if (!ours) continue;
    const bool seen = std::any_of(selected.begin(), selected.end(), [&](const Ipv4RouteLine& s) {
      return s.destination == line.destination && s.gateway == line.gateway;
    });
    if (!seen) selected.push_back(line);
  }
  return selected;
}

}  // namespace vorn::platform::windows_routes
