// The [routing] section as the configuration file writes it, before
// compilation into a rule set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::routing {

struct ActionConfig {
  ActionConfig() = default;
  ActionConfig(std::string k, std::optional<std::string> u, std::vector<std::string> group = {})
      : kind(std::move(k)), upstream(std::move(u)), upstreams(std::move(group)) {}

  std::string kind;
  std::optional<std::string> upstream;
  std::vector<std::string> upstreams;  // kind "fastest" only: the group, in order of preference on a tie
};

struct RuleConfig {
  std::vector<std::string> match_domain_exact;
  std::vector<std::string> match_domain_suffix;
  std::vector<std::string> match_cidr;
  std::vector<std::uint16_t> match_port;
  std::vector<std::string> match_process_name;
  std::vector<std::string> match_geosite;
  std::vector<std::string> match_geoip;
  ActionConfig action;
};

struct RoutingConfig {
  std::vector<RuleConfig> rules;
  bool strict = false;
  std::vector<std::string> geosite_files;
  std::optional<std::string> geoip_db_path;
  ActionConfig default_action;
};

}  // namespace vorn::routing
