#include "client/upstream/upstream_quality.hpp"

#include <algorithm>
#include <cmath>

namespace vorn::client {
namespace {

// The ring in time order.
std::vector<std::optional<double>> ordered(const std::vector<std::optional<double>>& ring, std::size_t next,
                                           std::size_t capacity) {
  if (ring.size() < capacity) return ring;
  std::vector<std::optional<double>> out;
  out.reserve(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) out.push_back(ring[(next + i) % ring.size()]);
  return out;
}

}  // namespace

UpstreamQuality::UpstreamQuality(std::size_t history, base::Clock& clock)
    : clock_(clock), capacity_(std::max<std::size_t>(history, kRecentWindow)) {
  ring_.reserve(capacity_);
}

void UpstreamQuality::push(std::optional<double> sample) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  if (ring_.size() < capacity_) {
    ring_.push_back(sample);
  } else {
    ring_[next_] = sample;
    next_ = (next_ + 1) % capacity_;
  }
  const auto history = ordered(ring_, next_, capacity_);
  QualitySummary s;
  s.samples = history.size();
  s.last_answer = summary_.last_answer;
  s.last_sample = now;
  if (sample) s.last_answer = now;
  std::size_t lost = 0;
  std::vector<double> recent;
  double change = 0;
  std::size_t changes = 0;
  std::optional<double> previous;
  for (const auto& v : history) {
    if (!v) {
      ++lost;
      continue;
    }
    if (previous) {
      change += std::fabs(*v - *previous);
      ++changes;
    }
    previous = v;
  }
  for (auto it = history.rbegin(); it != history.rend() && recent.size() < kRecentWindow; ++it) {
    if (*it) recent.push_back(**it);
  }
  if (!recent.empty()) {
    std::sort(recent.begin(), recent.end());
    const std::size_t mid = recent.size() / 2;
    s.rtt_ms = recent.size() % 2 ? recent[mid] : (recent[mid - 1] + recent[mid]) / 2;
  }
  if (changes > 0) s.jitter_ms = change / static_cast<double>(changes);
  s.loss_pct = 100.0 * static_cast<double>(lost) / static_cast<double>(history.size());
  summary_ = s;
}

bool UpstreamQuality::claim_measurer(const void* connection, base::Clock::duration stale) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  if (measurer_ != connection && measurer_ != nullptr && now - measurer_seen_ < stale) return false;
  measurer_ = connection;
  measurer_seen_ = now;
  return true;
}

void UpstreamQuality::record_answer(double rtt_ms) { push(rtt_ms); }
void UpstreamQuality::record_loss() { push(std::nullopt); }

std::optional<QualitySummary> UpstreamQuality::try_summary() const {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return summary_;
}

std::vector<std::optional<double>> UpstreamQuality::try_history() const {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  return ordered(ring_, next_, capacity_);
}

}  // namespace vorn::client
