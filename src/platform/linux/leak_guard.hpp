// The Linux leak guard with its tools in a place of the caller's choosing,
// so tests run stand-ins, and the kill switch's nftables table as text.
#pragma once

#include <optional>
#include <string>

#include "platform/leak_guard.hpp"
#include "platform/linux/resolved_dns.hpp"

namespace vorn::platform {

// Ours alone: made whole in one transaction, deleted whole.
inline constexpr const char* kGuardTable = "inet vorn_guard";

struct LeakGuardAccess {
  ResolvedAccess resolved;
  // Searched for `nft`; none: the process's PATH.
  std::optional<std::string> nft_search_path;
};

// The input of `nft -f -` that puts the kill switch's table in place,
// replacing one a killed run left. `Invalid` for an adapter name that cannot
// be written into it.
base::Result<std::string, RouteError> kill_switch_ruleset(const LeakGuardRequest& request);

base::Result<std::unique_ptr<LeakGuard>, RouteError> open_leak_guard_with(const LeakGuardRequest& request,
                                                                          const LeakGuardAccess& access);
void clean_stale_leak_guard_with(const LeakGuardAccess& access);

}  // namespace vorn::platform
