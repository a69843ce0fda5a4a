// The choice among socket table rows both backends share.
#include "platform/socket_row_match.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::platform {
namespace {

struct Row {
  const char* ip;
  std::uint16_t port;
  std::uint32_t owner;
};

TEST(SocketRowMatch, ExactRowsFirstThenWildcardRowsInTableOrder) {
  struct Case {
    const char* what;
    const char* local;
    std::vector<Row> rows;
    std::optional<std::uint32_t> owner;
    bool exact;
  } cases[] = {
      {"no rows", "10.7.0.2", {}, std::nullopt, false},
      {"exact", "10.7.0.2", {{"10.7.0.2", 80, 1}}, 1, true},
      {"first exact wins", "10.7.0.2", {{"10.7.0.2", 80, 1}, {"10.7.0.2", 80, 2}}, 1, true},
      {"other port", "10.7.0.2", {{"10.7.0.2", 81, 1}, {"0.0.0.0", 81, 2}}, std::nullopt, false},
      {"other address", "10.7.0.2", {{"10.7.0.3", 80, 1}}, std::nullopt, false},
      {"wildcard", "10.7.0.2", {{"0.0.0.0", 80, 3}}, 3, false},
      {"first wildcard wins", "10.7.0.2", {{"0.0.0.0", 80, 3}, {"0.0.0.0", 80, 4}}, 3, false},
      {"exact after a wildcard", "10.7.0.2", {{"0.0.0.0", 80, 3}, {"10.7.0.2", 80, 5}}, 5, true},
      {"v6 wildcard", "fd00::2", {{"::", 80, 6}}, 6, false},
      {"v6 exact", "fd00::2", {{"::", 80, 6}, {"fd00::2", 80, 7}}, 7, true},
      {"other family's wildcard", "10.7.0.2", {{"::", 80, 6}}, std::nullopt, false},
      {"asked for 0.0.0.0", "0.0.0.0", {{"0.0.0.0", 80, 8}}, 8, true},
  };
  for (const auto& c : cases) {
    SocketRowMatch match(asio::ip::make_address(c.local), 80);
    bool stopped = false;  // rows offered after that change nothing
    for (const auto& row : c.rows) stopped = match.offer(asio::ip::make_address(row.ip), row.port, row.owner);
    EXPECT_EQ(match.owner(), c.owner) << c.what;
    EXPECT_EQ(match.exact(), c.exact) << c.what;
    EXPECT_EQ(stopped, c.exact) << c.what;
  }
}

}  // namespace
}  // namespace vorn::platform
