// RuleSet::evaluate: the fixed order of condition kinds (process; exact,
// suffix, geosite for names; longest network for addresses; GeoIP; port;
// default) with the conjunction check of each candidate rule.
#include <algorithm>
#include <array>

#include "routing/domain_text.hpp"
#include "routing/rule_set.hpp"

namespace vorn::routing {
namespace {

// to_uint() gives the address in host order with the first octet highest, the same layout
// network_key() builds.
AddressKey address_key(const asio::ip::address_v4& ip) { return {0, ip.to_uint()}; }

AddressKey address_key(const asio::ip::address_v6& ip) {
  auto b = ip.to_bytes();
  AddressKey k;
  for (std::size_t i = 0; i < 8; ++i) k.hi = (k.hi << 8) | b[i];
  for (std::size_t i = 8; i < 16; ++i) k.lo = (k.lo << 8) | b[i];
  return k;
}

template <typename T>
bool contains(const std::vector<T>& values, const T& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// A read position in one suffix group; groups are merged by position in the
// sorted suffix list, which is the order the list walk would visit them.
struct Cursor {
  const std::uint32_t* at;
  const std::uint32_t* end;
};

// Up to 32 cursors live on the stack; names with more labels spill over.
class CursorList {
 public:
  // The 33rd push copies all 32 inline cursors to spill_, which from then on holds every cursor,
  // not just the extra ones. Pushes must all come before the first remove, as they do in
  // suffix_step.
  void push(Cursor c) {
    if (size_ < inline_.size()) {
      inline_[size_++] = c;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
    spill_.push_back(c);
    ++size_;
  }
  std::size_t size() const { return size_; }
  Cursor& operator[](std::size_t i) { return spill_.empty() ? inline_[i] : spill_[i]; }
  // Fills the gap with the last cursor, so order is lost; suffix_step does not mind, since it
  // searches for the smallest position on each round.
  void remove(std::size_t i) {
    (*this)[i] = (*this)[size_ - 1];
    --size_;
    if (!spill_.empty()) spill_.pop_back();
  }

 private:
  std::array<Cursor, 32> inline_;  // only the first size_ entries are set
  std::vector<Cursor> spill_;
  std::size_t size_ = 0;
};

}  // namespace

// Working state for a single query, built on the caller's stack, so the caches below are not
// shared between threads. It refers to the query and rule set without owning them, and name may
// view its own lowered string, so it must not be copied or moved.
struct RuleSet::Evaluation {
  const RuleSet& set;
  const RouteQuery& query;
  std::string lowered;  // only when the domain had upper-case letters
  std::string_view name;
  // Null for an address target. run() branches on it, and network_step then relies on v6 being set
  // whenever v4 is null.
  const std::string* domain = nullptr;
  const asio::ip::address_v4* v4 = nullptr;
  const asio::ip::address_v6* v6 = nullptr;
  // Separates "not looked up yet" from "looked up, no country found", so a failed lookup is not
  // repeated.
  bool country_known = false;
  std::optional<std::string> country_code;
  // Geosite results per set: 0 unknown, 1 no, 2 yes (first sets only).
  std::array<std::uint8_t, 64> geosite_memo{};

  Evaluation(const RuleSet& s, const RouteQuery& q) : set(s), query(q) {
    if (const auto* d = q.target.as_domain()) {
      domain = d;
      if (has_ascii_upper(*d)) {
        lowered = ascii_lowercase(*d);
        name = lowered;
      } else {
        name = *d;
      }
    }
    v4 = q.target.as_ipv4();
    v6 = q.target.as_ipv6();
  }

  // A rule's number doubles as its position in rules_, because compile() stores exactly one
  // compiled rule per configured rule.
  RuleMatch result(std::uint32_t rule, MatchKind kind) const {
    return {std::size_t{rule}, set.rules_[rule].action, kind};
  }

  const std::optional<std::string>& country() {
    if (!country_known) {
      country_known = true;
      if (set.geoip_ && v4) country_code = set.geoip_->country(*v4);
      if (set.geoip_ && v6) country_code = set.geoip_->country(*v6);
    }
    return country_code;
  }

  // Sets 0 to 63 are matched at most once per query; from set 64 on, each call matches again.
  // Callers make sure the target is a name.
  bool geosite_matches(std::size_t s) {
    if (s >= geosite_memo.size()) return set.geosite_sets_[s].matches(name);
    if (geosite_memo[s] == 0) geosite_memo[s] = set.geosite_sets_[s].matches(name) ? 2 : 1;
    return geosite_memo[s] == 2;
  }

  // Tests one kind directly against the rule's own lists, without the indexes. A kind the query
  // has no data for counts as not met, such as a process condition when no process name is given.
  bool satisfies(const CompiledRule& rule, MatchKind kind) {
    switch (kind) {
      case MatchKind::ProcessName:
        return query.process_name &&
               std::any_of(rule.process_names.begin(), rule.process_names.end(),
                           [&](const std::string& p) { return ascii_iequals(p, *query.process_name); });
      case MatchKind::DomainExact:
        return domain && std::find(rule.domain_exact.begin(), rule.domain_exact.end(), name) != rule.domain_exact.end();
      case MatchKind::DomainSuffix:
        return domain && std::any_of(rule.domain_suffix.begin(), rule.domain_suffix.end(),
                                     [&](const std::string& s) { return rule_suffix_matches(name, s); });
      case MatchKind::Cidr:
        if (v4)
          return std::any_of(rule.networks.begin(), rule.networks.end(),
                             [&](const Cidr& c) { return c.contains(*v4); });
        if (v6)
          return std::any_of(rule.networks.begin(), rule.networks.end(),
                             [&](const Cidr& c) { return c.contains(*v6); });
        return false;
      case MatchKind::Port: return contains(rule.ports, query.port);
      case MatchKind::Geosite:
        return domain && std::any_of(rule.geosite_sets.begin(), rule.geosite_sets.end(),
                                     [&](std::size_t s) { return geosite_matches(s); });
      case MatchKind::GeoIp: {
        // Names are not resolved to addresses here, so a rule that combines a domain condition
        // with GeoIP cannot pass.
        if (domain) return false;
        const auto& code = country();
        return code && contains(rule.country_codes, *code);
      }
      case MatchKind::Default: return false;
    }
    return false;
  }

  // The conjunction check: every other kind the rule tests must hold.
  bool passes(std::uint32_t index, MatchKind trigger) {
    const CompiledRule& rule = set.rules_[index];
    // The trigger is skipped because the index lookup has already proved it. For {Cidr, Port}
    // triggered by Cidr, only the port is tested.
    for (MatchKind kind : rule.conditions)
      if (kind != trigger && !satisfies(rule, kind)) return false;
    return true;
  }

  // A null list means no rule names the value. Otherwise the list is in rule order, so the
  // lowest-numbered passing rule wins.
  std::optional<RuleMatch> first_passing(const RuleList* rules, MatchKind kind) {
    if (!rules) return std::nullopt;
    for (std::uint32_t i : *rules)
      if (passes(i, kind)) return result(i, kind);
    return std::nullopt;
  }

  template <typename Map, typename Key>
  static const RuleList* find(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  std::optional<RuleMatch> process_step() {
    if (!query.process_name || set.process_index_.empty()) return std::nullopt;
    const std::string& process = *query.process_name;
    if (!has_ascii_upper(process))
      return first_passing(find(set.process_index_, std::string_view(process)), MatchKind::ProcessName);
    // The lowered temporary lives until the whole return expression is done, and find() returns a
    // pointer into the map, not into the key.
    return first_passing(find(set.process_index_, std::string_view(ascii_lowercase(process))), MatchKind::ProcessName);
  }

  // Visits, in sorted-list order, exactly the suffix entries that match the
  // name: those whose trimmed text is one of the name's label endings and
  // that are shorter than the name or equal to it.
  std::optional<RuleMatch> suffix_step() {
    if (set.suffixes_.empty()) return std::nullopt;
    const auto* members = set.suffix_group_members_.data();
    CursorList cursors;
    for_each_label_ending(trim_trailing_dots(name), [&](const HashedEnding& ending) {
      auto it = set.suffix_groups_.find(ending);
      if (it == set.suffix_groups_.end()) return false;
      const std::uint32_t* begin = members + it->second.begin;
      const std::uint32_t* end = members + it->second.end;
      // Longest first within a group: skip entries too long to match.
      begin = std::partition_point(begin, end, [&](std::uint32_t k) {
        std::string_view s = set.suffixes_[k].suffix;
        return s.size() > name.size() || (s.size() == name.size() && s != name);
      });
      if (begin != end) cursors.push({begin, end});
      return false;
    });
    // Merges the groups by taking the smallest position each round, which is the longest suffix
    // and, among equal lengths, the lowest rule. Every cursor in the list has at least one entry
    // left, so reading through it is valid.
    while (cursors.size() > 0) {
      std::size_t best = 0;
      for (std::size_t c = 1; c < cursors.size(); ++c)
        if (*cursors[c].at < *cursors[best].at) best = c;
      Cursor& cur = cursors[best];
      std::uint32_t rule = set.suffixes_[*cur.at].rule;
      if (passes(rule, MatchKind::DomainSuffix)) return result(rule, MatchKind::DomainSuffix);
      // cur must not be used after remove(), which overwrites or drops its slot.
      if (++cur.at == cur.end) cursors.remove(best);
    }
    return std::nullopt;
  }

  // The set is tested before the other conditions; thanks to the memo, several rules naming one of
  // the first 64 sets share a single match.
  std::optional<RuleMatch> geosite_step() {
    for (auto [rule, s] : set.geosite_pairs_)
      if (geosite_matches(s) && passes(rule, MatchKind::Geosite)) return result(rule, MatchKind::Geosite);
    return std::nullopt;
  }

  std::optional<RuleMatch> network_step() {
    const RuleList* rules =
        v4 ? set.networks_v4_.longest_match(address_key(*v4)) : set.networks_v6_.longest_match(address_key(*v6));
    return first_passing(rules, MatchKind::Cidr);
  }

  std::optional<RuleMatch> geoip_step() {
    // Avoids the database lookup when no rule lists a country.
    if (!set.geoip_ || set.country_index_.empty()) return std::nullopt;
    const auto& code = country();
    if (!code) return std::nullopt;
    return first_passing(find(set.country_index_, std::string_view(*code)), MatchKind::GeoIp);
  }

  std::optional<RuleMatch> port_step() { return first_passing(find(set.port_index_, query.port), MatchKind::Port); }

  // The kind of condition outranks the rule number. If rule 0 lists port 443 and rule 1 the exact
  // name example.com, a flow to example.com on port 443 gets rule 1; the port is asked only after
  // the name steps find nothing.
  RuleMatch run() {
    if (auto m = process_step()) return *m;
    if (domain) {
      if (auto m = first_passing(find(set.exact_index_, name), MatchKind::DomainExact)) return *m;
      if (auto m = suffix_step()) return *m;
      if (auto m = geosite_step()) return *m;
    } else {
      if (auto m = network_step()) return *m;
      if (auto m = geoip_step()) return *m;
    }
    if (auto m = port_step()) return *m;
    return {std::nullopt, set.default_action_, MatchKind::Default};
  }
};

// The temporary lives for this one call, and the returned match carries its own copy of the
// action.
RuleMatch RuleSet::evaluate(const RouteQuery& query) const { return Evaluation(*this, query).run(); }

}  // namespace vorn::routing
