// UpstreamQuality: how one upstream's path behaves, from the heartbeat's
// pings: a short history of round trips (a lost ping is a gap), and from it
// the recent round trip, jitter and loss. Writers are the heartbeats of the
// upstream's connections; readers (the fastest-group choice, the status
// report) only try the lock and keep their last copy when it is busy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"

namespace vorn::client {

struct QualitySummary {
  std::optional<double> rtt_ms;     // median of the latest answered pings (the recent window)
  std::optional<double> jitter_ms;  // mean change between consecutive answered pings
  double loss_pct = 0;              // lost pings in the history, in percent
  std::size_t samples = 0;          // pings in the history, answered or lost
  // When a ping was last answered; none yet: the path has never answered.
  std::optional<base::Clock::time_point> last_answer;
  std::optional<base::Clock::time_point> last_sample;
  friend bool operator==(const QualitySummary&, const QualitySummary&) = default;
};

class UpstreamQuality {
 public:
  static constexpr std::size_t kRecentWindow = 5;

  explicit UpstreamQuality(std::size_t history = 60, base::Clock& clock = base::system_clock());

  void record_answer(double rtt_ms);
  void record_loss();

  // One connection at a time pings often for the upstream, so the history
  // is one path's pings a second whatever the pool's size: true for the
  // connection that holds the claim, or takes it because its holder has not
  // renewed it within `stale` (gone, or stuck in a ping).
  bool claim_measurer(const void* connection, base::Clock::duration stale);

  // Nullopt while a writer holds the lock.
  std::optional<QualitySummary> try_summary() const;
  // The history, oldest first; a lost ping is nullopt. Empty while busy.
  std::vector<std::optional<double>> try_history() const;

  base::Clock& clock() const { return clock_; }

 private:
  void push(std::optional<double> sample);

  base::Clock& clock_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::optional<double>> ring_;  // capacity_ slots once full
  std::size_t next_ = 0;                     // where the next sample goes once full
  QualitySummary summary_;                   // recomputed on every sample
  const void* measurer_ = nullptr;
  base::Clock::time_point measurer_seen_{};
};

}  // namespace vorn::client
