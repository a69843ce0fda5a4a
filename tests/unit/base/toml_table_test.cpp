// The shared table reader: a key is known once it has been looked up, and
// only keys never looked up are left over.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/toml_table.hpp"

namespace vorn::base {
namespace {

toml::value parse(const std::string& text) {
  std::istringstream in(text);
  return toml::parse(in, "test");
}

std::vector<std::string> unread_keys(const TomlTable& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table.unread()) keys.push_back(*key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(TomlTable, KeysLookedUpAreKnownWhetherPresentOrNot) {
  const toml::value root = parse("a = 1\nb = 'x'\nc = true\n");
  TomlTable table(root);
  EXPECT_EQ(unread_keys(table), (std::vector<std::string>{"a", "b", "c"}));

  const toml::value* b = table.find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->as_string().str, "x");
  EXPECT_EQ(table.find("absent"), nullptr);
  EXPECT_EQ(table.find("b"), b);  // a second lookup lists the key once
  EXPECT_EQ(unread_keys(table), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(table.known_list(), "`b`, `absent`");

  table.find("c");
  table.find("a");
  EXPECT_TRUE(table.unread().empty());
  EXPECT_EQ(table.known_list(), "`b`, `absent`, `c`, `a`");
}

TEST(TomlTable, NestedTablesAreTrackedSeparately) {
  const toml::value root = parse("[inner]\nx = 1\ny = 2\n");
  TomlTable outer(root);
  const toml::value* inner_value = outer.find("inner");
  ASSERT_NE(inner_value, nullptr);
  TomlTable inner(*inner_value);
  inner.find("x");
  EXPECT_TRUE(outer.unread().empty());
  EXPECT_EQ(unread_keys(inner), (std::vector<std::string>{"y"}));
  EXPECT_EQ(outer.known_list(), "`inner`");
}

}  // namespace
}  // namespace vorn::base
