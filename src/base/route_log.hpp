// The route log: per-flow diagnostic lines on stderr. Direct, block,
// degraded and warning lines always show, and so do a fastest group's
// changes of choice and exclusion (lines beginning "fastest("); every other
// line only while VORN_VERBOSE_ROUTES is on (read afresh for each line).
#pragma once

#include <string_view>

namespace vorn::base {

bool route_log_passes(std::string_view line);

// Writes the line to stderr when it passes the filter.
void route_log(std::string_view line);

}  // namespace vorn::base
