/*
 * Each lookup adds to the list of known keys, and the reports of unread and known keys are
 * computed from it, so they are complete only after the loader's last find.
 */
#include "base/toml_table.hpp"

#include <algorithm>

namespace vorn::base {

const toml::value* TomlTable::find(std::string_view key) {
  // Recorded once even if looked up repeatedly, which keeps known_list free of duplicates.
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
  const auto& table = value_.as_table();
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : &it->second;
}

// The pointers refer into the table itself, so they must not outlive it.
std::vector<std::pair<const std::string*, const toml::value*>> TomlTable::unread() const {
  std::vector<std::pair<const std::string*, const toml::value*>> out;
  for (const auto& [key, item] : value_.as_table())
    if (std::find(known_.begin(), known_.end(), key) == known_.end()) out.emplace_back(&key, &item);
  return out;
}

std::string TomlTable::known_list() const {
  std::string list;
  for (const auto& key : known_) list += (list.empty() ? "`" : ", `") + key + "`";
  return list;
}

}  // namespace vorn::base
