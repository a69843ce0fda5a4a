// RuleSet::compile: validation of the routing section in its fixed order,
// then the indexes that evaluation walks.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "routing/domain_text.hpp"
#include "routing/rule_set.hpp"

namespace vorn::routing {
namespace {

// Checks the shape only: two ASCII letters in either case, so "zz" passes whether or not a country
// uses it. The size test comes first and guards both index reads.
bool is_country_code(std::string_view code) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return code.size() == 2 && letter(code[0]) && letter(code[1]);
}

// A rule with networks and ports gives {Cidr, Port}; one with ports alone gives an empty list,
// which lets passes() accept it without further tests.
std::vector<MatchKind> condition_list(const RuleConfig& r) {
  std::vector<MatchKind> kinds;
  if (!r.match_domain_exact.empty()) kinds.push_back(MatchKind::DomainExact);
  if (!r.match_domain_suffix.empty()) kinds.push_back(MatchKind::DomainSuffix);
  if (!r.match_cidr.empty()) kinds.push_back(MatchKind::Cidr);
  if (!r.match_port.empty()) kinds.push_back(MatchKind::Port);
  if (!r.match_process_name.empty()) kinds.push_back(MatchKind::ProcessName);
  if (!r.match_geosite.empty()) kinds.push_back(MatchKind::Geosite);
  if (!r.match_geoip.empty()) kinds.push_back(MatchKind::GeoIp);
  if (kinds.size() == 1) kinds.clear();  // the triggering kind is all there is
  return kinds;
}

void lowercase_all(std::vector<std::string>& values) {
  for (auto& v : values)
    for (char& c : v) c = ascii_lower(c);
}

AddressKey network_key(const Cidr& c) {
  AddressKey k;
  if (c.family == Cidr::Family::V4) {
    k.lo = (std::uint64_t{c.address[0]} << 24) | (std::uint64_t{c.address[1]} << 16) |
           (std::uint64_t{c.address[2]} << 8) | c.address[3];
    return k;
  }
  for (std::size_t i = 0; i < 8; ++i) k.hi = (k.hi << 8) | c.address[i];
  for (std::size_t i = 8; i < 16; ++i) k.lo = (k.lo << 8) | c.address[i];
  return k;
}

// Appends `rule` unless it is already the last entry, so a rule listing a
// value twice (in any letter case) is tested once for it.
void add_once(std::vector<std::uint32_t>& list, std::uint32_t rule) {
  // Looking at the last entry is enough because rules are indexed one after another in ascending
  // order, so repeats from one rule end up next to each other.
  if (list.empty() || list.back() != rule) list.push_back(rule);
}

}  // namespace

// The default action is checked before any rule, and each rule is checked completely before the
// next one, so a bad country code in rule 0 is reported ahead of an unknown action in rule 1. The
// config is taken by value so that its strings can be moved into the compiled rules.
base::Result<RuleSet, RoutingError> RuleSet::compile(RoutingConfig config, std::span<const std::string> upstream_ids,
                                                     std::vector<GeositeSet> geosite_sets,
                                                     std::optional<GeoIpDatabase> geoip) {
  RuleSet set;
  auto default_action = validate_action(config.default_action, upstream_ids);
  if (!default_action) return base::fail(std::move(default_action).error());
  set.default_action_ = std::move(default_action).value();

  set.rules_.reserve(config.rules.size());
  for (std::size_t i = 0; i < config.rules.size(); ++i) {
    RuleConfig& r = config.rules[i];
    auto action = validate_action(r.action, upstream_ids);
    if (!action) return base::fail(std::move(action).error());
    // A rule without conditions would enter no index and so could never be chosen.
    if (r.match_domain_exact.empty() && r.match_domain_suffix.empty() && r.match_cidr.empty() && r.match_port.empty() &&
        r.match_process_name.empty() && r.match_geosite.empty() && r.match_geoip.empty())
      return base::fail(RoutingError::empty_rule(i));
    if (!r.match_geoip.empty() && !geoip) return base::fail(RoutingError::geoip_without_db());

    CompiledRule rule;
    rule.index = i;
    rule.action = std::move(action).value();
    // Has to run before the lists are moved out of r below, since it reads which of them are
    // filled.
    rule.conditions = condition_list(r);
    // Evaluation compares these byte by byte with a lowercased name, so the folding must happen
    // before the values are stored and indexed.
    lowercase_all(r.match_domain_exact);
    lowercase_all(r.match_domain_suffix);
    rule.domain_exact = std::move(r.match_domain_exact);
    rule.domain_suffix = std::move(r.match_domain_suffix);
    for (const auto& text : r.match_cidr) {
      auto cidr = Cidr::parse(text);
      if (!cidr) return base::fail(RoutingError::invalid_cidr(text));
      rule.networks.push_back(*cidr);
    }
    for (auto port : r.match_port)
      if (port == 0) return base::fail(RoutingError::invalid_port(port));
    rule.ports = std::move(r.match_port);
    rule.process_names = std::move(r.match_process_name);
    for (const auto& tag : r.match_geosite) {
      // Tags are compared exactly, and the first set carrying the tag is used.
      auto found =
          std::find_if(geosite_sets.begin(), geosite_sets.end(), [&](const GeositeSet& s) { return s.tag() == tag; });
      if (found == geosite_sets.end()) return base::fail(RoutingError::unknown_geosite_tag(tag));
      // Stored as a position, so the list must keep its order until it is moved whole into
      // geosite_sets_.
      rule.geosite_sets.push_back(static_cast<std::size_t>(found - geosite_sets.begin()));
    }
    for (const auto& code : r.match_geoip) {
      if (!is_country_code(code)) return base::fail(RoutingError::invalid_country_code(code));
      // The index and contains() compare codes exactly; folding here makes "us" and "US" the same
      // entry.
      rule.country_codes.push_back(ascii_uppercase(code));
    }
    set.rules_.push_back(std::move(rule));
    // Indexes the stored rule, not the local one, because suffix entries keep views into its
    // strings. Those strings sit in the vector's heap buffer, so moving the RuleSet leaves the
    // views valid, while editing a rule's suffix list would break them.
    set.index_rule(set.rules_.back());
  }
  set.index_suffixes();

  // Strict checking waits until every rule has compiled, so any other error wins over a repeated
  // value.
  if (config.strict) {
    auto shadowed = set.check_shadowed_values();
    if (!shadowed) return base::fail(std::move(shadowed).error());
  }
  set.geosite_sets_ = std::move(geosite_sets);
  set.geoip_ = std::move(geoip);
  return set;
}

// Must be called in ascending rule order: the lists are then sorted by rule, and the first passing
// entry is the lowest-numbered rule.
void RuleSet::index_rule(const CompiledRule& rule) {
  auto i = static_cast<std::uint32_t>(rule.index);
  for (const auto& name : rule.process_names) add_once(process_index_[ascii_lowercase(name)], i);
  for (const auto& domain : rule.domain_exact) exact_index_[domain].push_back(i);
  for (std::size_t p = 0; p < rule.domain_suffix.size(); ++p)
    suffixes_.push_back({rule.domain_suffix[p], i, static_cast<std::uint32_t>(p)});
  for (const auto& net : rule.networks) {
    if (net.family == Cidr::Family::V4) networks_v4_.slot(network_key(net), net.prefix).push_back(i);
    else networks_v6_.slot(network_key(net), net.prefix).push_back(i);
  }
  for (auto port : rule.ports) add_once(port_index_[port], i);
  for (auto s : rule.geosite_sets) geosite_pairs_.emplace_back(i, static_cast<std::uint32_t>(s));
  for (const auto& code : rule.country_codes) add_once(country_index_[code], i);
}

void RuleSet::index_suffixes() {
  std::sort(suffixes_.begin(), suffixes_.end(), [](const SuffixEntry& a, const SuffixEntry& b) {
    if (a.suffix.size() != b.suffix.size()) return a.suffix.size() > b.suffix.size();
    if (a.rule != b.rule) return a.rule < b.rule;
    return a.position < b.position;
  });

  // Group positions by trimmed text; within a group they stay ascending.
  suffix_group_members_.resize(suffixes_.size());
  for (std::uint32_t k = 0; k < suffixes_.size(); ++k) suffix_group_members_[k] = k;
  // Stability keeps positions ascending among equal keys, which means longest first. "com." and
  // "com" share the key "com", and "com." comes first.
  std::stable_sort(suffix_group_members_.begin(), suffix_group_members_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return trim_trailing_dots(suffixes_[a].suffix) < trim_trailing_dots(suffixes_[b].suffix);
  });
  suffix_groups_.reserve(suffixes_.size());
  // Each pass cuts one run of equal keys into a half-open range [k, end). Sorting has made equal
  // keys adjacent, so no key is emplaced twice.
  for (std::uint32_t k = 0; k < suffix_group_members_.size();) {
    std::string_view key = trim_trailing_dots(suffixes_[suffix_group_members_[k]].suffix);
    std::uint32_t end = k + 1;
    while (end < suffix_group_members_.size() &&
           trim_trailing_dots(suffixes_[suffix_group_members_[end]].suffix) == key)
      ++end;
    suffix_groups_.emplace(key, Range{k, end});
    k = end;
  }
}

// Reports the later rule of a repeated pair, or the rule itself if it lists a value twice. All
// exact names are checked first, then networks, then suffixes. Suffixes compare with their dots,
// so "com." and "com" do not clash.
base::Status<RoutingError> RuleSet::check_shadowed_values() const {
  std::unordered_set<std::string_view> exact;
  for (const auto& rule : rules_)
    for (const auto& d : rule.domain_exact)
      if (!exact.insert(d).second)
        return base::fail(RoutingError::unreachable(rule.index, "domain_exact `" + d + "` already claimed"));

  std::set<std::pair<Cidr::Family, std::pair<std::array<std::uint8_t, 16>, std::uint8_t>>> networks;
  for (const auto& rule : rules_)
    for (const auto& n : rule.networks)
      if (!networks.insert({n.family, {n.address, n.prefix}}).second)
        return base::fail(RoutingError::unreachable(rule.index, "CIDR `" + n.to_string() + "` already claimed"));

  std::unordered_set<std::string_view> suffixes;
  for (const auto& rule : rules_)
    for (const auto& s : rule.domain_suffix)
      if (!suffixes.insert(s).second)
        return base::fail(RoutingError::unreachable(rule.index, "domain_suffix `" + s + "` already claimed"));
  return base::Unit{};
}

}  // namespace vorn::routing
