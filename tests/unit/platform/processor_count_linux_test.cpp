// Linux: the count follows the affinity mask (as `taskset` sets it) and the
// tightest cgroup v2 quota on the way from the process's cgroup to the root.
#include "platform/linux/processor_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/processor_count.hpp"

namespace vorn::platform {
namespace {

// The processors this thread may run on now, lowest first.
std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

// usable_processors() on a thread whose mask holds only the first `n`
// processors it may run on now.
unsigned count_under_mask(std::size_t n) {
  unsigned counted = 0;
  std::thread t([&] {
    const auto allowed = allowed_processors();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n && i < allowed.size(); ++i) CPU_SET(allowed[i], &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    counted = usable_processors();
  });
  t.join();
  return counted;
}

TEST(ProcessorCountLinux, FollowsTheAffinityMask) {
  const auto allowed = allowed_processors();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(count_under_mask(1), 1u);
  if (allowed.size() < 2) GTEST_SKIP() << "one processor only";
  // A quota of this machine's could bound it lower; the mask alone never
  // raises it.
  const unsigned two = count_under_mask(2);
  EXPECT_GE(two, 1u);
  EXPECT_LE(two, 2u);
  std::ifstream self_file("/proc/self/cgroup");
  const std::string self((std::istreambuf_iterator<char>(self_file)), std::istreambuf_iterator<char>());
  if (!cgroup_processor_limit("/sys/fs/cgroup", self)) {
    EXPECT_EQ(two, 2u);
  }
}

class CgroupTree : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void quota(const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(root_ + dir);
    std::ofstream(root_ + dir + "/cpu.max") << text;
  }
  std::string root_;
};

TEST_F(CgroupTree, TightestLevelFromTheProcessUpToTheRootWins) {
  quota("/", "max 100000\n");
  quota("/user.slice", "400000 100000\n");
  quota("/user.slice/app.scope", "max 100000\n");
  quota("/user.slice/app.scope/inner", "250000 100000\n");
  quota("/other", "100000 100000\n");
  struct Case {
    std::string_view self;
    std::optional<unsigned> limit;
  };
  const Case cases[] = {
      {"0::/user.slice/app.scope/inner\n", 3u},
      {"0::/user.slice/app.scope\n", 4u},
      // A hybrid host: the v1 lines are not the quota's.
      {"4:memory:/other\n1:cpu:/other\n0::/user.slice/app.scope\n", 4u},
      {"0::/\n", std::nullopt},
      {"1:cpu:/other\n", std::nullopt},
      {"0::/absent/below\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup_processor_limit(root_, c.self), c.limit) << c.self;
}

}  // namespace
}  // namespace vorn::platform
