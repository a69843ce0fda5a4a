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

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool read_domain_analytics() {
  const char* raw = std::getenv("VEILNET_DOMAIN_ANALYTICS");
  if (raw == nullptr) return false;
  std::string_view v(raw);
  return !(equals_ignoring_case(v, "false") || equals_ignoring_case(v, "off") || v == "0");
}

}  // namespace

bool domain_analytics_enabled() {
  static const bool enabled = read_domain_analytics();
  return enabled;
}

bool verbose_routes_enabled() { return env_switch("VORN_VERBOSE_ROUTES", false); }

}  // namespace vorn::base
