// Switches read from the process environment.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::base {

// True unless the variable is set to exactly "false", "off" or "0" — or is unset
// and `unset_means` is false. An empty value counts as on.
bool env_switch(const char* name, bool unset_means);

// VORN_VERBOSE_ROUTES: read afresh on every call, so it can be flipped while
// the process runs. Unset means off.
bool verbose_routes_enabled();

// VEILNET_DOMAIN_ANALYTICS: read once, on first use, for the life of the
// process. Off when unset or "false", "off" or "0" in any letter case.
bool domain_analytics_enabled();

}  // namespace vorn::base
