// Linux: the affinity mask (sched_getaffinity) and the cgroup v2 quota.
#include "platform/linux/processor_count.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/processor_count.hpp"

namespace vorn::platform {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number of processors this thread may run on, or 0 when the mask cannot be had; the caller
// then falls back.
unsigned affinity_count() {
  // A mask wide enough for any machine this runs on; a larger one only
  // happens past 4096 processors.
  constexpr int kMost = 4096;
  cpu_set_t* set = CPU_ALLOC(kMost);
  if (set == nullptr) return 0;
  const std::size_t size = CPU_ALLOC_SIZE(kMost);
  CPU_ZERO_S(size, set);
  unsigned count = 0;
  if (sched_getaffinity(0, size, set) == 0) count = static_cast<unsigned>(CPU_COUNT_S(size, set));
  CPU_FREE(set);
  return count;
}

}  // namespace

std::optional<unsigned> cgroup_processor_limit(const std::string& root, std::string_view self_cgroup) {
  std::string_view path;
  while (!self_cgroup.empty()) {
    const auto end = self_cgroup.find('\n');
    const auto line = self_cgroup.substr(0, end);
    // The cgroup v2 entry has hierarchy 0 and no controllers: "0::/a/b" gives the path "/a/b".
    // Lines of v1 hierarchies are skipped.
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
    if (end == std::string_view::npos) break;
    self_cgroup.remove_prefix(end + 1);
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<unsigned> tightest;
  std::string dir(path);
  // Each level's quota bounds everything under it.
  for (;;) {
    // The root path already ends in a slash, so none is added there. A level without a readable
    // cpu.max sets no limit and the walk goes on.
    if (auto text = read_small_file(root + dir + (dir.back() == '/' ? "" : "/") + "cpu.max")) {
      if (auto limit = processors_in_cpu_max(*text)) tightest = std::min(tightest.value_or(*limit), *limit);
    }
    if (dir == "/") break;
    const auto slash = dir.rfind('/');
    // Steps to the parent, keeping the slash at the top: "/a/b", then "/a", then "/", where the
    // loop ends after reading that level.
    dir.resize(slash == 0 ? 1 : slash);
  }
  return tightest;
}

unsigned usable_processors() {
  unsigned count = affinity_count();
  // This may return 0 as well when the count is unknown; the final max still reports one
  // processor.
  if (count == 0) count = std::thread::hardware_concurrency();
  if (auto self = read_small_file("/proc/self/cgroup")) {
    // The quota can only lower the count: 8 processors allowed and a limit of 2 give 2.
    if (auto limit = cgroup_processor_limit("/sys/fs/cgroup", *self)) count = std::min(count, *limit);
  }
  return std::max(1u, count);
}

}  // namespace vorn::platform
