// The rule set as the split-DNS resolver asks it: the action for a bare
// domain (port 0, no process name).
#pragma once

#include <memory>

#include "dns/domain_route_lookup.hpp"
#include "routing/rule_set.hpp"

namespace vorn::client {

class RuleSetDomainLookup final : public dns::DomainRouteLookup {
 public:
  explicit RuleSetDomainLookup(std::shared_ptr<const routing::RuleSet> rules) : rules_(std::move(rules)) {}

  routing::RouteAction action_for_domain(std::string_view domain) const override {
    routing::RouteQuery query{base::Destination::domain(std::string(domain)), 0, std::nullopt};
    return rules_->evaluate(query).action;
  }

 private:
  std::shared_ptr<const routing::RuleSet> rules_;
};

}  // namespace vorn::client
