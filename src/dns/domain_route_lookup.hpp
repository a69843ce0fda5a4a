// DomainRouteLookup: what the rule set would do with a connection to a
// domain (port 0, no process name), as the split-DNS resolver asks it. The
// rule set itself lives in routing/; this is the seam it is plugged into.
#pragma once

#include <string_view>

#include "routing/route_action.hpp"

namespace vorn::dns {

class DomainRouteLookup {
 public:
  virtual ~DomainRouteLookup() = default;
  // The action of the first rule that matches the lowercased `domain` with
  // port 0 and no process name, else the default action.
  virtual routing::RouteAction action_for_domain(std::string_view domain) const = 0;
};

}  // namespace vorn::dns
