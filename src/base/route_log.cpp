#include "base/route_log.hpp"

#include "base/env_switch.hpp"
#include "base/output.hpp"

namespace vorn::base {

bool route_log_passes(std::string_view line) {
  if (line.find("-> direct") != std::string_view::npos || line.find("-> block") != std::string_view::npos ||
      line.find("[DEGRADED]") != std::string_view::npos || line.starts_with("warn:") || line.starts_with("fastest("))
    return true;
  return verbose_routes_enabled();
}

void route_log(std::string_view line) {
  if (route_log_passes(line)) err_line(line);
}

}  // namespace vorn::base
