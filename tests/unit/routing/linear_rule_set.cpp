/*
 * Answers route queries by walking flat lists that the constructor fills from the configuration.
 * Evaluation goes kind by kind: process names first, then exact domains, suffixes and geosite sets
 * for a domain target, or networks and GeoIP for an address, then ports, then the default action.
 * The first kind that yields a passing rule wins, even over a rule with a lower index that a later
 * kind would have found. A listed value only triggers a rule; the rule's other conditions are then
 * checked through passes() and satisfies().
 */
#include "linear_rule_set.hpp"

#include <algorithm>

namespace vorn::routing::testing {
namespace {

// Only ASCII letters change, so the result does not depend on the locale and the bytes of
// non-ASCII characters stay intact.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Narrows the view without copying, so the result is valid only as long as the caller's text. A
// name made of dots alone becomes empty.
std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool dot_boundary_ending(std::string_view name, std::string_view suffix) {
  if (suffix.size() >= name.size()) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  return name[name.size() - suffix.size() - 1] == '.';
}

template <typename T>
bool has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

bool linear_suffix_matches(std::string_view name, std::string_view suffix) {
  if (name == suffix) return true;
  // Lengths are compared before dots are stripped, so suffix `a.com.` does not match the shorter
  // name `a.com`, while suffix `a.com` does match `a.com.`. Geosite suffixes have no such check.
  if (suffix.size() >= name.size()) return false;
  auto n = without_trailing_dots(name), s = without_trailing_dots(suffix);
  if (n == s) return true;
  return dot_boundary_ending(n, s);
}

bool linear_geosite_matches(const GeositeSet& set, std::string_view name) {
  for (const auto& e : set.exact_names())
    if (e == name) return true;
  for (const auto& suffix : set.suffixes()) {
    // Both sides lose their trailing dots before any comparison, unlike the exact names above and
    // the patterns below, which see the name as given.
    auto s = without_trailing_dots(suffix), n = without_trailing_dots(name);
    if (s == n || dot_boundary_ending(n, s)) return true;
  }
  return set.any_pattern_matches(name);
}

LinearRuleSet::LinearRuleSet(const RoutingConfig& config, std::span<const std::string> upstream_ids,
                             std::span<const GeositeSet> geosite_sets, const GeoIpDatabase* geoip)
    : sets_(geosite_sets), geoip_(geoip) {
  default_action_ = validate_action(config.default_action, upstream_ids).value();
  for (std::size_t i = 0; i < config.rules.size(); ++i) {
    const RuleConfig& rc = config.rules[i];
    Rule r;
    r.action = validate_action(rc.action, upstream_ids).value();
    if (!rc.match_domain_exact.empty()) r.conditions.push_back(MatchKind::DomainExact);
    if (!rc.match_domain_suffix.empty()) r.conditions.push_back(MatchKind::DomainSuffix);
    if (!rc.match_cidr.empty()) r.conditions.push_back(MatchKind::Cidr);
    if (!rc.match_port.empty()) r.conditions.push_back(MatchKind::Port);
    if (!rc.match_process_name.empty()) r.conditions.push_back(MatchKind::ProcessName);
    if (!rc.match_geosite.empty()) r.conditions.push_back(MatchKind::Geosite);
    if (!rc.match_geoip.empty()) r.conditions.push_back(MatchKind::GeoIp);
    // With a single kind, the trigger that found the rule has already proved it, so an empty list
    // lets passes() succeed at once.
    if (r.conditions.size() == 1) r.conditions.clear();
    for (const auto& d : rc.match_domain_exact) r.exact.push_back(lower(d));
    for (const auto& s : rc.match_domain_suffix) r.suffixes.push_back(lower(s));
    // The parse result is dereferenced unchecked, relying on the constructor's precondition that
    // the configuration compiles.
    for (const auto& c : rc.match_cidr) r.networks.push_back(*Cidr::parse(c));
    r.ports = rc.match_port;
    r.processes = rc.match_process_name;
    // Tags are resolved to indexes into the geosite sets, in the order the rule lists them. The
    // first set with the tag is taken.
    for (const auto& tag : rc.match_geosite)
      for (std::size_t s = 0; s < geosite_sets.size(); ++s)
        if (geosite_sets[s].tag() == tag) {
          r.sets.push_back(s);
          break;
        }
    for (const auto& code : rc.match_geoip) r.codes.push_back(upper(code));

    if (!r.processes.empty()) process_rules_.push_back(i);
    for (const auto& d : r.exact) exact_.emplace_back(d, i);
    for (std::size_t p = 0; p < r.suffixes.size(); ++p) suffixes_.push_back({r.suffixes[p], i, p});
    for (const auto& n : r.networks) {
      // Equal networks share one entry whose rule list grows in rule order, so evaluation can try
      // each claimant of the longest network in turn.
      auto it = std::find_if(networks_.begin(), networks_.end(), [&](const NetworkEntry& e) { return e.network == n; });
      if (it == networks_.end()) networks_.push_back({n, {i}});
      else it->rules.push_back(i);
    }
    if (!r.ports.empty()) port_rules_.push_back(i);
    for (auto s : r.sets) geosite_pairs_.emplace_back(i, s);
    if (!r.codes.empty()) geoip_rules_.push_back(i);
    // The move comes last because the lists above are filled from `r`. One push per pass keeps an
    // index in `rules_` equal to the rule's index in the configuration.
    rules_.push_back(std::move(r));
  }
  // Longest suffix first, so `a.b.com` is tried before `b.com`; ties go to the earlier rule, then
  // to the earlier place within that rule.
  std::stable_sort(suffixes_.begin(), suffixes_.end(), [](const SuffixEntry& a, const SuffixEntry& b) {
    if (a.suffix.size() != b.suffix.size()) return a.suffix.size() > b.suffix.size();
    if (a.rule != b.rule) return a.rule < b.rule;
    return a.position < b.position;
  });
}

bool LinearRuleSet::satisfies(const Rule& r, MatchKind kind, const RouteQuery& q, const std::string& name) const {
  const auto* domain = q.target.as_domain();
  const auto* v4 = q.target.as_ipv4();
  const auto* v6 = q.target.as_ipv6();
  switch (kind) {
    case MatchKind::ProcessName:
      if (!q.process_name) return false;
      for (const auto& p : r.processes)
        if (lower(p) == lower(*q.process_name)) return true;
      return false;
    case MatchKind::DomainExact: return domain && has(r.exact, name);
    case MatchKind::DomainSuffix:
      if (!domain) return false;
      for (const auto& s : r.suffixes)
        if (linear_suffix_matches(name, s)) return true;
      return false;
    case MatchKind::Cidr:
      for (const auto& n : r.networks)
        if ((v4 && n.contains(*v4)) || (v6 && n.contains(*v6))) return true;
      return false;
    case MatchKind::Port: return has(r.ports, q.port);
    case MatchKind::Geosite:
      if (!domain) return false;
      for (auto s : r.sets)
        if (linear_geosite_matches(sets_[s], name)) return true;
      return false;
    case MatchKind::GeoIp: {
      // A domain target never meets a GeoIP condition, nor does any target when there is no
      // database. Past this line a target that is not IPv4 is taken to be IPv6.
      if (domain || !geoip_) return false;
      auto code = v4 ? geoip_->country(*v4) : geoip_->country(*v6);
      return code && has(r.codes, *code);
    }
    case MatchKind::Default: return false;
  }
  return false;
}

// The trigger kind is skipped because the caller has already matched it. The remaining kinds must
// all hold, while within one kind a single matching value is enough.
bool LinearRuleSet::passes(std::size_t i, MatchKind trigger, const RouteQuery& q, const std::string& name) const {
  for (MatchKind k : rules_[i].conditions)
    if (k != trigger && !satisfies(rules_[i], k, q, name)) return false;
  return true;
}

RuleMatch LinearRuleSet::evaluate(const RouteQuery& q) const {
  auto hit = [&](std::size_t i, MatchKind k) { return RuleMatch{i, rules_[i].action, k}; };
  const auto* domain = q.target.as_domain();
  std::string name = domain ? lower(*domain) : std::string();

  if (q.process_name)
    for (auto i : process_rules_)
      for (const auto& p : rules_[i].processes)
        if (lower(p) == lower(*q.process_name)) {
          if (passes(i, MatchKind::ProcessName, q, name)) return hit(i, MatchKind::ProcessName);
          // The other process names of this rule cannot change the outcome once its remaining
          // conditions have failed, so the walk moves on to the next rule.
          break;
        }

  if (domain) {
    for (const auto& [d, i] : exact_)
      if (d == name && passes(i, MatchKind::DomainExact, q, name)) return hit(i, MatchKind::DomainExact);
    for (const auto& e : suffixes_)
      if (linear_suffix_matches(name, e.suffix) && passes(e.rule, MatchKind::DomainSuffix, q, name))
        return hit(e.rule, MatchKind::DomainSuffix);
    for (auto [i, s] : geosite_pairs_)
      if (linear_geosite_matches(sets_[s], name) && passes(i, MatchKind::Geosite, q, name))
        return hit(i, MatchKind::Geosite);
  } else {
    const NetworkEntry* longest = nullptr;
    for (const auto& e : networks_) {
      const auto* v4 = q.target.as_ipv4();
      const auto* v6 = q.target.as_ipv6();
      bool in = v4 ? e.network.contains(*v4) : e.network.contains(*v6);
      if (in && (!longest || e.network.prefix > longest->network.prefix)) longest = &e;
    }
    if (longest)
      for (auto i : longest->rules)
        if (passes(i, MatchKind::Cidr, q, name)) return hit(i, MatchKind::Cidr);
    if (geoip_) {
      const auto* v4 = q.target.as_ipv4();
      auto code = v4 ? geoip_->country(*v4) : geoip_->country(*q.target.as_ipv6());
      if (code)
        for (auto i : geoip_rules_)
          if (has(rules_[i].codes, *code) && passes(i, MatchKind::GeoIp, q, name)) return hit(i, MatchKind::GeoIp);
    }
  }

  // Ports apply to domain and address targets alike, but come after the other kinds, so a port
  // rule at index 0 still loses to a suffix rule at index 5 that passes.
  for (auto i : port_rules_)
    if (has(rules_[i].ports, q.port) && passes(i, MatchKind::Port, q, name)) return hit(i, MatchKind::Port);
  return {std::nullopt, default_action_, MatchKind::Default};
}

}  // namespace vorn::routing::testing
