// The change ledger: what one run records, the next one reads back in
// order and undoes newest first; a line that would split in two is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/change_ledger.hpp"

namespace vorn::platform {
namespace {

class ChangeLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorn-ledger-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / "data" / "tun-changes.txt"; }
  std::filesystem::path dir_;
};

TEST_F(ChangeLedgerTest, TheNextRunUndoesWhatAKilledOneRecordedNewestFirst) {
  {
    ChangeLedger run(file());  // the folder does not exist yet
    ASSERT_FALSE(run.record("route 203.0.113.9 255.255.255.255 192.0.2.1"));
    ASSERT_FALSE(run.record("adapter-route 0.0.0.0/1 12"));
    ASSERT_FALSE(run.record("blackhole ::/1"));
  }  // killed: nothing cleared
  ChangeLedger next(file());
  EXPECT_EQ(next.recorded(), (std::vector<std::string>{"route 203.0.113.9 255.255.255.255 192.0.2.1",
                                                       "adapter-route 0.0.0.0/1 12", "blackhole ::/1"}));
  std::vector<std::string> undone;
  next.undo_all([&](std::string_view change) { undone.emplace_back(change); });
  EXPECT_EQ(undone, (std::vector<std::string>{"blackhole ::/1", "adapter-route 0.0.0.0/1 12",
                                              "route 203.0.113.9 255.255.255.255 192.0.2.1"}));
  EXPECT_TRUE(next.recorded().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  undone.clear();
  next.undo_all([&](std::string_view change) { undone.emplace_back(change); });
  EXPECT_TRUE(undone.empty()) << "a clean stop leaves nothing to undo";
}

TEST_F(ChangeLedgerTest, RefusesWhatWouldNotReadBackAsOneLine) {
  ChangeLedger ledger(file());
  for (std::string_view bad : {"", "route a\nroute b", "route a\r"})
    EXPECT_EQ(ledger.record(bad), std::make_error_code(std::errc::invalid_argument)) << bad;
  EXPECT_TRUE(ledger.recorded().empty());
}

}  // namespace
}  // namespace vorn::platform
