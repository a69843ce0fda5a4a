// RuleSet: the [routing] section compiled into an immutable matcher. It
// answers, for one flow (RouteQuery), which action applies, from which rule
// and through which kind of condition (RuleMatch). Loading the geosite and
// GeoIP sources is done by the caller (rule_sources.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "routing/cidr.hpp"
#include "routing/domain_text.hpp"
#include "routing/geoip.hpp"
#include "routing/geosite.hpp"
#include "routing/prefix_table.hpp"
#include "routing/route_action.hpp"
#include "routing/route_query.hpp"
#include "routing/routing_config.hpp"
#include "routing/routing_error.hpp"

namespace vorn::routing {

struct CompiledRule {
  std::size_t index = 0;  // position in `rules`, shown as "rule #"
  RouteAction action;
  // The kinds this rule tests, in the order exact, suffix, network, port,
  // process, geosite, GeoIP; empty when the rule tests one kind only.
  std::vector<MatchKind> conditions;
  std::vector<std::string> domain_exact;   // lowercased
  std::vector<std::string> domain_suffix;  // lowercased
  std::vector<Cidr> networks;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> process_names;  // as written
  std::vector<std::size_t> geosite_sets;   // positions in the geosite list
  std::vector<std::string> country_codes;  // uppercased
};

class RuleSet {
 public:
  // Compiles the routing section against the configured upstream ids and
  // the loaded sources. Checks run in a fixed order; the first failure is
  // returned.
  static base::Result<RuleSet, RoutingError> compile(RoutingConfig config, std::span<const std::string> upstream_ids,
                                                     std::vector<GeositeSet> geosite_sets,
                                                     std::optional<GeoIpDatabase> geoip);

  // Never fails; safe to call from any number of threads at once.
  RuleMatch evaluate(const RouteQuery& query) const;

  const RouteAction& default_action() const { return default_action_; }
  std::span<const CompiledRule> rules() const { return rules_; }
  std::span<const GeositeSet> geosite_sets() const { return geosite_sets_; }
  const GeoIpDatabase* geoip() const { return geoip_ ? &*geoip_ : nullptr; }
  bool has_process_rules() const { return !process_index_.empty(); }

  RuleSet(RuleSet&&) noexcept = default;
  RuleSet& operator=(RuleSet&&) noexcept = default;
  // The indexes hold views into the compiled rules.
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

 private:
  RuleSet() = default;
  struct Evaluation;
  friend struct Evaluation;

  using RuleList = std::vector<std::uint32_t>;  // rule indexes in rule order

  // One domain suffix of one rule, ordered by suffix length descending,
  // then rule, then position within the rule.
  struct SuffixEntry {
    std::string_view suffix;
    std::uint32_t rule;
    std::uint32_t position;
  };
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
  };

  void index_rule(const CompiledRule& rule);
  void index_suffixes();
  base::Status<RoutingError> check_shadowed_values() const;

  std::vector<CompiledRule> rules_;
  RouteAction default_action_;
  std::vector<GeositeSet> geosite_sets_;
  std::optional<GeoIpDatabase> geoip_;

  std::unordered_map<std::string, RuleList, StringHash, std::equal_to<>> exact_index_;
  std::vector<SuffixEntry> suffixes_;
  // Suffixes grouped by their text without trailing dots: the positions in
  // suffixes_ of each group, ascending. A name can only be matched by the
  // groups of its own label endings, so those few are all a lookup visits.
  std::unordered_map<std::string_view, Range, EndingHash, EndingEqual> suffix_groups_;
  std::vector<std::uint32_t> suffix_group_members_;
  PrefixTable<RuleList, 32> networks_v4_;
  PrefixTable<RuleList, 128> networks_v6_;
  // Process names and country codes by their folded form, ports by value:
  // each maps to the rules that list it, which is what a walk over all
  // process, GeoIP or port rules would test, in the same order.
  std::unordered_map<std::string, RuleList, StringHash, std::equal_to<>> process_index_;
  std::unordered_map<std::string, RuleList, StringHash, std::equal_to<>> country_index_;
  std::unordered_map<std::uint16_t, RuleList> port_index_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> geosite_pairs_;  // (rule, set), rule order
};

}  // namespace vorn::routing
