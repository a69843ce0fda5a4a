// ASCII case folding and the two domain-suffix tests of routing: the rule
// suffix (a trailing dot can matter) and the geosite suffix (trailing dots
// never matter). Pure functions on already lowercased text; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::routing {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool has_ascii_upper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

inline std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

inline std::string_view trim_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// `suffix` is a proper dot-boundary ending of `name`: "b.c" of "a.b.c".
inline bool ends_at_label(std::string_view name, std::string_view suffix) {
  return suffix.size() < name.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

// Rule suffix: equal text, or, when the suffix is strictly shorter, equal or
// a label ending once trailing dots are dropped from both. So "a.com." is
// matched by "a.com" but not the other way round unless it is shorter.
inline bool rule_suffix_matches(std::string_view name, std::string_view suffix) {
  if (name == suffix) return true;
  if (suffix.size() >= name.size()) return false;
  std::string_view n = trim_trailing_dots(name);
  std::string_view s = trim_trailing_dots(suffix);
  return n == s || ends_at_label(n, s);
}

// Geosite suffix: trailing dots on either side never prevent a match.
inline bool geosite_suffix_matches(std::string_view name, std::string_view suffix) {
  std::string_view n = trim_trailing_dots(name);
  std::string_view s = trim_trailing_dots(suffix);
  return n == s || ends_at_label(n, s);
}

// Heterogeneous lookup of std::string keys by string_view. Not noexcept on
// purpose: standard library hash tables then keep each node's hash instead
// of rehashing keys while walking a bucket.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Hash tables of suffixes are keyed by text without trailing dots and
// hashed from the last byte towards the first (FNV-1a in reverse), so the
// hashes of all label endings of a name come out of one pass over it: a
// lookup costs O(length) for the whole name, not O(length) per label.
inline constexpr std::uint64_t kEndingHashSeed = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kEndingHashPrime = 0x100000001b3ull;

inline std::size_t ending_hash(std::string_view s) {
  std::uint64_t h = kEndingHashSeed;
  for (std::size_t i = s.size(); i-- > 0;) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= kEndingHashPrime;
  }
  return static_cast<std::size_t>(h);
}

// A label ending together with its already computed ending_hash.
struct HashedEnding {
  std::string_view text;
  std::size_t hash;
};

// Not noexcept, for the same reason as StringHash.
struct EndingHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return ending_hash(s); }
  std::size_t operator()(const HashedEnding& e) const { return e.hash; }
};

struct EndingEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const HashedEnding& a, std::string_view b) const noexcept { return a.text == b; }
  bool operator()(std::string_view a, const HashedEnding& b) const noexcept { return a == b.text; }
};

// Calls f(HashedEnding) for the trailing-dot-trimmed name and for each of
// its label endings ("a.b.c": "c", "b.c", "a.b.c"; shortest first). These
// are the only trimmed suffix values that can match the name. f returns
// true to stop early; the function returns whether it was stopped.
template <typename F>
bool for_each_label_ending(std::string_view trimmed, F&& f) {
  std::uint64_t h = kEndingHashSeed;
  if (trimmed.empty()) return f(HashedEnding{trimmed, static_cast<std::size_t>(h)});
  for (std::size_t i = trimmed.size(); i-- > 0;) {
    h ^= static_cast<unsigned char>(trimmed[i]);
    h *= kEndingHashPrime;
    if ((i == 0 || trimmed[i - 1] == '.') && f(HashedEnding{trimmed.substr(i), static_cast<std::size_t>(h)}))
      return true;
  }
  return false;
}

}  // namespace vorn::routing
