// The leak guard on Linux. DNS: where systemd-resolved runs, the adapter
// becomes its default route for every lookup, so no other link's servers
// are asked; elsewhere the system resolver is left alone. The kill switch:
// an nftables table of our own whose output and forward chains drop what
// would leave by any other interface than loopback and the adapter, except
// the tunnel servers' addresses, the client's own marked direct sockets,
// DHCP and neighbour discovery and, when allowed, the local networks.
#include "platform/linux/leak_guard.hpp"

#include <cstdio>

#include "base/output.hpp"
#include "platform/linux/socket_mark.hpp"
#include "platform/linux/tool_run.hpp"

namespace vorn::platform {
namespace {

// Private, link-local, multicast and broadcast: printers, NAS, the router.
constexpr const char* kLanV4 =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
    "255.255.255.255";
constexpr const char* kLanV6 = "fc00::/7, fe80::/10, ff00::/8";

// Interface names reach the table text quoted: nothing that could end the
// quote or the line.
bool writable_name(const std::string& name) {
  if (name.empty() || name.size() >= 16) return false;
  for (char c : name) {
    if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

std::string address_set(const std::vector<asio::ip::address>& addresses, bool v6) {
  std::string set;
  for (const auto& address : addresses) {
    if (address.is_v6() != v6) continue;
    set += (set.empty() ? "" : ", ") + address.to_string();
  }
  return set;
}

base::Status<RouteError> nft(const LeakGuardAccess& access, std::vector<std::string> arguments,
                             std::optional<std::string> input = std::nullopt, bool quiet = false) {
  arguments.insert(arguments.begin(), "nft");
  return run_tool({std::move(arguments), access.nft_search_path, std::move(input), quiet});
}

void delete_table(const LeakGuardAccess& access) {
  (void)nft(access, {"delete", "table", "inet", "vorn_guard"}, {}, true);
}

class LinuxLeakGuard final : public LeakGuard {
 public:
  LinuxLeakGuard(LeakGuardAccess access, std::string adapter, bool lookups, bool table)
      : access_(std::move(access)), adapter_(std::move(adapter)), lookups_(lookups), table_(table) {}
  ~LinuxLeakGuard() override {
    if (table_) {
      delete_table(access_);
      mark_direct_sockets(false);
    }
    if (lookups_) revert_link(access_.resolved, adapter_);
  }

 private:
  LeakGuardAccess access_;
  std::string adapter_;
  bool lookups_;
  bool table_;
};

}  // namespace

base::Result<std::string, RouteError> kill_switch_ruleset(const LeakGuardRequest& request) {
  if (!writable_name(request.adapter_name))
    return base::fail(RouteError{RouteErrorKind::Invalid,
                                 "adapter name `" + request.adapter_name + "` cannot be named in an nftables rule"});
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", kDirectSocketMark);
  const std::string adapter = "\"" + request.adapter_name + "\"";
  const std::string v4 = address_set(request.upstreams, false);
  const std::string v6 = address_set(request.upstreams, true);
  std::string lan;
  if (request.allow_lan) {
    lan += std::string("    ip daddr { ") + kLanV4 + " } accept\n";
    lan += std::string("    ip6 daddr { ") + kLanV6 + " } accept\n";
  }
  std::string text;
  // Declaring the table first makes the delete succeed when there is none,
  // so one transaction replaces whatever is there.
  text += "table inet vorn_guard\ndelete table inet vorn_guard\n";
  text += "table inet vorn_guard {\n";
  text += "  chain output {\n";
  text += "    type filter hook output priority filter; policy accept;\n";
  text += "    oifname \"lo\" accept\n";
  text += "    oifname " + adapter + " accept\n";
  text += std::string("    meta mark ") + mark + " accept\n";
  if (!v4.empty()) text += "    ip daddr { " + v4 + " } accept\n";
  if (!v6.empty()) text += "    ip6 daddr { " + v6 + " } accept\n";
  // The physical link's own upkeep: its address lease and its neighbours.
  text += "    udp sport 68 udp dport 67 accept\n";
  text += "    udp sport 546 udp dport 547 accept\n";
  text += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  text += lan;
  text += "    counter drop\n";
  text += "  }\n";
  // What the machine forwards for others (containers, shared connections).
  text += "  chain forward {\n";
  text += "    type filter hook forward priority filter; policy accept;\n";
  text += "    oifname " + adapter + " accept\n";
  text += lan;
  text += "    counter drop\n";
  text += "  }\n";
  text += "}\n";
  return text;
}

base::Result<std::unique_ptr<LeakGuard>, RouteError> open_leak_guard_with(const LeakGuardRequest& request,
                                                                          const LeakGuardAccess& access) {
  std::string ruleset;
  if (request.block_untunneled) {
    auto built = kill_switch_ruleset(request);
    if (!built) return base::fail(std::move(built).error());
    ruleset = std::move(built).value();
  }
  bool lookups = false;
  // A refusal here is said and passed over: it must not cost the kill
  // switch.
  if (resolved_running(access.resolved)) {
    if (auto set = route_all_lookups_to(access.resolved, request.adapter_name); !set) {
      base::err_line("[leak-guard] the machine's name lookups are not redirected to the adapter: " + set.error().text);
    } else {
      lookups = true;
    }
  } else {
    base::err_line(
        "[leak-guard] systemd-resolved is not running; the machine's name lookups are not redirected to the adapter");
  }
  if (request.block_untunneled) {
    // Marked before the table is in: no direct socket opened meanwhile is
    // left out.
    mark_direct_sockets(true);
    if (auto loaded = nft(access, {"-f", "-"}, std::move(ruleset)); !loaded) {
      mark_direct_sockets(false);
      if (lookups) revert_link(access.resolved, request.adapter_name);
      return base::fail(std::move(loaded).error());
    }
  }
  return std::unique_ptr<LeakGuard>(
      std::make_unique<LinuxLeakGuard>(access, request.adapter_name, lookups, request.block_untunneled));
}

void clean_stale_leak_guard_with(const LeakGuardAccess& access) { delete_table(access); }

base::Result<std::unique_ptr<LeakGuard>, RouteError> open_leak_guard(const LeakGuardRequest& request) {
  return open_leak_guard_with(request, LeakGuardAccess{});
}

void clean_stale_leak_guard() { clean_stale_leak_guard_with(LeakGuardAccess{}); }

}  // namespace vorn::platform
