// A plain, literal rendering of rule evaluation: every list walked from the
// start, every suffix compared in sorted-list order, every geosite suffix
// scanned. Slow on purpose; the indexed RuleSet must always agree with it.
// Shared by the differential test and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "routing/cidr.hpp"
#include "routing/geoip.hpp"
#include "routing/geosite.hpp"
#include "routing/route_query.hpp"
#include "routing/routing_config.hpp"

namespace vorn::routing::testing {

// Geosite membership by the plain definition: exact names, then a pass over
// every suffix, then the patterns.
bool linear_geosite_matches(const GeositeSet& set, std::string_view lowercased_name);

// Rule suffix matching by the plain definition.
bool linear_suffix_matches(std::string_view name, std::string_view suffix);

class LinearRuleSet {
 public:
  // The configuration must be one that RuleSet::compile accepts with the
  // same sources; the sources must outlive this object.
  LinearRuleSet(const RoutingConfig& config, std::span<const std::string> upstream_ids,
                std::span<const GeositeSet> geosite_sets, const GeoIpDatabase* geoip);

  RuleMatch evaluate(const RouteQuery& query) const;

 private:
  struct Rule {
    RouteAction action;
    std::vector<MatchKind> conditions;
    std::vector<std::string> exact, suffixes;
    std::vector<Cidr> networks;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> processes;
    std::vector<std::size_t> sets;
    std::vector<std::string> codes;
  };
  struct SuffixEntry {
    std::string suffix;
    std::size_t rule, position;
  };
  struct NetworkEntry {
    Cidr network;
    std::vector<std::size_t> rules;
  };

  bool satisfies(const Rule& rule, MatchKind kind, const RouteQuery& q, const std::string& name) const;
  bool passes(std::size_t rule, MatchKind trigger, const RouteQuery& q, const std::string& name) const;

  std::vector<Rule> rules_;
  RouteAction default_action_;
  std::vector<std::pair<std::string, std::size_t>> exact_;  // (domain, rule) in rule order
  std::vector<SuffixEntry> suffixes_;                       // sorted
  std::vector<NetworkEntry> networks_;                      // first-seen order
  std::vector<std::size_t> process_rules_, port_rules_;
  std::vector<std::pair<std::size_t, std::size_t>> geosite_pairs_;
  std::vector<std::size_t> geoip_rules_;
  std::span<const GeositeSet> sets_;
  const GeoIpDatabase* geoip_;
};

}  // namespace vorn::routing::testing
