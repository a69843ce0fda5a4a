// FastestGroup: which upstream of a `fastest` group a new flow takes, from
// the members' measured round trip and loss. A member clearly worse than
// the best (slower by both a margin and a share, lossier by some points, or
// silent) is excluded until it has been clear of that for a while; among the rest the current
// choice stays until another has beaten it by the switch margin for a
// while, so paths close to each other, or one that flaps, never make it flap. Flows already running are never moved:
// the choice applies to the flows that begin after it. Each change of the
// choice or of a member's exclusion prints one route-log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "client/upstream/upstream_quality.hpp"

namespace vorn::client {

struct FastestSettings {
  double switch_margin_ms = 10;
  // ...at every choice for this long: a path that is better only now and
  // then (one that flaps) never takes the flows.
  std::chrono::milliseconds switch_after{3000};
  double exclude_slower_ms = 40;
  double exclude_slower_pct = 20;
  double exclude_loss_points = 2;
  std::chrono::milliseconds silent_after{5000};
};

// One member as the choice sees it now. No quality: its record was busy,
// and the last reading stands.
struct MemberReading {
  std::optional<QualitySummary> quality;
  bool breaker_open = false;
};

class FastestGroup {
 public:
  FastestGroup(std::vector<std::string> members, FastestSettings settings, base::Clock& clock);

  const std::vector<std::string>& members() const { return members_; }

  // `readings` in member order. Returns the member new flows take now.
  std::string choose(std::span<const MemberReading> readings);

  // For the status report: is the member excluded as of the last choice?
  bool excluded(const std::string& id) const;

 private:
  std::string label() const;

  const std::vector<std::string> members_;
  const FastestSettings settings_;
  base::Clock& clock_;
  const base::Clock::time_point created_;
  mutable std::mutex mu_;
  std::vector<QualitySummary> last_;
  std::vector<bool> excluded_;
  std::vector<std::optional<base::Clock::time_point>> clear_since_;  // excluded, but clear since then
  std::optional<std::size_t> current_;
  // The member that has beaten the current choice at every choice since when.
  std::optional<std::pair<std::size_t, base::Clock::time_point>> challenger_;
};

}  // namespace vorn::client
