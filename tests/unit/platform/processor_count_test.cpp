// The processor count the workers are made from: the quota text, and the
// process's own count as the system narrows it.
#include "platform/processor_count.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vorn::platform {
namespace {

TEST(ProcessorCount, CpuMaxTextRoundsUpAndReadsNoLimitAsNothing) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> processors;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},    {"150000 100000", 2u},   {"50000 100000\n", 1u},
      {"100000 100000", 1u},          {"600000 100000\n", 6u},    {"", std::nullopt},      {"200000", std::nullopt},
      {"x 100000", std::nullopt},     {"0 100000", std::nullopt}, {"100 0", std::nullopt}, {"-5 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(processors_in_cpu_max(c.text), c.processors) << '"' << c.text << '"';
}

TEST(ProcessorCount, IsAtLeastOneAndAtMostTheMachine) {
  const unsigned n = usable_processors();
  EXPECT_GE(n, 1u);
  if (std::thread::hardware_concurrency() != 0) {
    EXPECT_LE(n, std::thread::hardware_concurrency());
  }
}

}  // namespace
}  // namespace vorn::platform
