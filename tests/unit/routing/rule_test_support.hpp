// Small builders shared by the rule set tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing/geosite.hpp"
#include "routing/routing_config.hpp"
#include "routing/rule_set.hpp"

namespace vorn::routing::testing {

inline ActionConfig direct() { return {"direct", std::nullopt}; }
inline ActionConfig block() { return {"block", std::nullopt}; }
inline ActionConfig proxy(std::string id) { return {"proxy", std::move(id)}; }
inline ActionConfig chain(std::string id) { return {"chain", std::move(id)}; }

// The upstream ids the test configurations may name. Actions built with proxy or chain use "a" or
// "b" to match this list.
inline const std::vector<std::string> kUpstreams = {"a", "b"};

inline RoutingConfig routing(std::vector<RuleConfig> rules, ActionConfig default_action = proxy("a")) {
  RoutingConfig c;
  c.rules = std::move(rules);
  c.default_action = std::move(default_action);
  return c;
}

// The tag is the name by which rules refer to the set. A parse error is recorded as a failure of
// the calling test.
inline GeositeSet geosite(std::string tag, std::string_view content) {
  auto set = parse_geosite(tag, tag + ".txt", content);
  if (!set) ADD_FAILURE() << set.error();
  return std::move(set).value();
}

// The name is handed over as written, with its case and dots, because several tests depend on
// both.
inline RouteQuery to_domain(std::string name, std::uint16_t port = 443, std::optional<std::string> process = {}) {
  return {base::Destination::domain(std::move(name)), port, std::move(process)};
}

inline RouteQuery to_address(const char* ip, std::uint16_t port = 443, std::optional<std::string> process = {}) {
  auto a = asio::ip::make_address(ip);
  auto t = a.is_v4() ? base::Destination::ipv4(a.to_v4()) : base::Destination::ipv6(a.to_v6());
  return {std::move(t), port, std::move(process)};
}

}  // namespace vorn::routing::testing
