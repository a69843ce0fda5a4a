// The cgroup quota's text, read the same way wherever it comes from.
#include "platform/processor_count.hpp"

#include <charconv>

namespace vorn::platform {

std::optional<unsigned> processors_in_cpu_max(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota_text = cpu_max.substr(0, space);
  const auto period_text = cpu_max.substr(space + 1);
  if (quota_text == "max") return std::nullopt;
  unsigned long long quota = 0, period = 0;
  auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  auto p = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  // Reading must stop exactly at the end of each field, so "100000x 100000" or a third field gives
  // nothing rather than a limit from its leading digits.
  if (q.ec != std::errc{} || q.ptr != quota_text.data() + quota_text.size()) return std::nullopt;
  if (p.ec != std::errc{} || p.ptr != period_text.data() + period_text.size()) return std::nullopt;
  if (quota == 0 || period == 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2, and 50000 over 100000 gives 1 instead
  // of 0.
  const unsigned long long whole = (quota + period - 1) / period;
  // Capped at 65535 before narrowing, since a huge quota over a tiny period could otherwise lose
  // its high bits in the cast.
  return static_cast<unsigned>(whole > 0xFFFFu ? 0xFFFFu : whole);
}

}  // namespace vorn::platform
