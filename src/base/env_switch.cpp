#include "base/env_switch.hpp"

#include <cstdlib>
#include <string_view>

namespace vorn::base {

bool env_switch(const char* name, bool unset_means) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return unset_means;
  std::string_view v(raw);
  return !(v == "false" || v == "off" || v == "0");
}

bool verbose_routes_enabled() { return env_switch("VORN_VERBOSE_ROUTES", false); }

}  // namespace vorn::base
