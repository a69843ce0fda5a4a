// A TOML table read key by key. Every lookup records its key, so the keys a
// loader accepts are exactly the keys it reads: a key cannot be accepted
// without being read. Error texts stay with each loader; this only tracks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml.hpp>

namespace vorn::base {

class TomlTable {
 public:
  // `table` must hold a TOML table and outlive this object.
  explicit TomlTable(const toml::value& table) : value_(table) {}

  // The value under `key`, or nullptr when absent; either way `key` is known
  // from now on.
  const toml::value* find(std::string_view key);

  const toml::value& value() const { return value_; }

  // Entries whose key was never looked up, in the reader's table order.
  std::vector<std::pair<const std::string*, const toml::value*>> unread() const;

  // The known keys in lookup order, as "`a`, `b`, `c`".
  std::string known_list() const;

 private:
  const toml::value& value_;
  std::vector<std::string> known_;
};

}  // namespace vorn::base
