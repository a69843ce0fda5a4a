/*
 * Reads on/off switches from the environment, where a set variable is on unless its value is a
 * known word for off.
 */
#include "base/env_switch.hpp"

#include "base/ascii.hpp"

#include <cstdlib>
#include <string_view>

namespace vorn::base {

bool env_switch(const char* name, bool unset_means) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return unset_means;
  std::string_view v(raw);
  // Letter case matters here: "off" disables, "OFF" does not.
  return !(v == "false" || v == "off" || v == "0");
}

namespace {

bool read_domain_analytics() {
  const char* raw = std::getenv("VEILNET_DOMAIN_ANALYTICS");
  if (raw == nullptr) return false;
  std::string_view v(raw);
  return !(ascii_iequals(v, "false") || ascii_iequals(v, "off") || v == "0");
}

}  // namespace

bool domain_analytics_enabled() {
  // Initialised once, even when threads race; later environment changes go unseen.
  static const bool enabled = read_domain_analytics();
  return enabled;
}

bool verbose_routes_enabled() { return env_switch("VORN_VERBOSE_ROUTES", false); }

}  // namespace vorn::base
