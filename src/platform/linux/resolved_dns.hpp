// The adapter's DNS settings on Linux: set on the link through
// systemd-resolved's own tool where resolved runs. Elsewhere nothing is
// changed: the resolver's configuration files are never rewritten.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "base/result.hpp"
#include "platform/routes.hpp"

namespace vorn::platform {

// Where resolved and its tool are looked for. Tests point both at stand-ins
// so the machine's own resolver is never touched.
struct ResolvedAccess {
  // resolved's Varlink socket; it accepts connections only while resolved
  // runs, unlike the directory and files it leaves behind.
  std::string socket_path = "/run/systemd/resolve/io.systemd.Resolve";
  // Searched for `resolvectl`; none: the process's PATH.
  std::optional<std::string> search_path;
};

bool resolved_running(const ResolvedAccess& access);

// Runs `resolvectl dns {link} {servers...}` and waits for it: `ToolMissing`
// without the tool, `CommandFailed` when it exits non-zero, `Io` when it
// cannot be started.
base::Status<RouteError> set_link_dns(const ResolvedAccess& access, std::string_view link,
                                      std::span<const asio::ip::address> servers);

// Makes `link` the default route for every name lookup (`resolvectl domain
// {link} '~.'` and `resolvectl default-route {link} true`), so no other
// link's servers are asked; errors as set_link_dns. A failure of the second
// step takes the first back.
base::Status<RouteError> route_all_lookups_to(const ResolvedAccess& access, std::string_view link);

// `resolvectl revert {link}`: every setting of ours on the link goes; best
// effort.
void revert_link(const ResolvedAccess& access, std::string_view link);

// apply_routes with `access` in place of the system's resolved.
base::Result<AppliedRoutes, RouteError> apply_routes_with(const RouteRequest& request, const ResolvedAccess& access);

}  // namespace vorn::platform
