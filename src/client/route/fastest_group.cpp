#include "client/route/fastest_group.hpp"

#include <cmath>
#include <limits>

#include "base/route_log.hpp"

namespace vorn::client {
namespace {

std::string ms_text(double ms) { return std::to_string(static_cast<long long>(std::llround(ms))) + " ms"; }

}  // namespace

FastestGroup::FastestGroup(std::vector<std::string> members, FastestSettings settings, base::Clock& clock)
    : members_(std::move(members)),
      settings_(settings),
      clock_(clock),
      created_(clock.now()),
      last_(members_.size()),
      excluded_(members_.size(), false),
      clear_since_(members_.size()) {}

std::string FastestGroup::label() const {
  std::string text = "fastest(";
  for (std::size_t i = 0; i < members_.size(); ++i) text += (i ? "," : "") + members_[i];
  return text + ")";
}

bool FastestGroup::excluded(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i] == id) return excluded_[i];
  }
  return false;
}

std::string FastestGroup::choose(std::span<const MemberReading> readings) {
  const auto now = clock_.now();
  const std::size_t n = members_.size();
  std::lock_guard lock(mu_);
  std::vector<std::string> silent_why(n);
  for (std::size_t i = 0; i < n && i < readings.size(); ++i) {
    if (readings[i].quality) last_[i] = *readings[i].quality;
    // A path that has never answered counts from the group's start.
    const auto answered = last_[i].last_answer.value_or(created_);
    if (readings[i].breaker_open) {
      silent_why[i] = "circuit breaker open";
    } else if (now - answered >= settings_.silent_after) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - answered).count();
      silent_why[i] = "silent for " + std::to_string(secs) + " s";
    }
  }
  // The best of the members that answer, by round trip and by loss.
  std::optional<double> best_rtt;
  std::optional<double> best_loss;
  for (std::size_t i = 0; i < n; ++i) {
    if (!silent_why[i].empty()) continue;
    if (last_[i].rtt_ms && (!best_rtt || *last_[i].rtt_ms < *best_rtt)) best_rtt = last_[i].rtt_ms;
    if (last_[i].samples > 0 && (!best_loss || last_[i].loss_pct < *best_loss)) best_loss = last_[i].loss_pct;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const QualitySummary& q = last_[i];
    std::string why = silent_why[i];
    if (why.empty() && q.rtt_ms && best_rtt && *q.rtt_ms - *best_rtt >= settings_.exclude_slower_ms &&
        *q.rtt_ms >= *best_rtt * (1 + settings_.exclude_slower_pct / 100))
      why = "rtt " + ms_text(*q.rtt_ms) + " vs best " + ms_text(*best_rtt);
    if (why.empty() && q.samples > 0 && best_loss && q.loss_pct - *best_loss >= settings_.exclude_loss_points)
      why = "loss " + std::to_string(static_cast<int>(std::lround(q.loss_pct))) + " % vs best " +
            std::to_string(static_cast<int>(std::lround(*best_loss))) + " %";
    // Out at once; back only once it has stayed clear for a while, so a
    // member near a threshold (or a best that flaps) does not go in and out.
    if (!why.empty()) {
      clear_since_[i].reset();
      if (excluded_[i]) continue;
      excluded_[i] = true;
      base::route_log(label() + ": `" + members_[i] + "` excluded (" + why + ")");
      continue;
    }
    if (!excluded_[i]) continue;
    if (!clear_since_[i]) clear_since_[i] = now;
    if (now - *clear_since_[i] < settings_.switch_after) continue;
    excluded_[i] = false;
    clear_since_[i].reset();
    base::route_log(label() + ": `" + members_[i] + "` back" + (q.rtt_ms ? " (rtt " + ms_text(*q.rtt_ms) + ")" : ""));
  }
  const auto rtt_of = [&](std::size_t i) { return last_[i].rtt_ms.value_or(std::numeric_limits<double>::infinity()); };
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < n; ++i) {
    if (excluded_[i]) continue;
    if (!best || rtt_of(i) < rtt_of(*best)) best = i;
  }
  std::optional<std::size_t> pick = current_;
  if (!best) {
    // Every member is out: the flow still needs a path; keep the current one.
    if (!pick) pick = 0;
  } else if (!current_ || excluded_[*current_]) {
    pick = best;
  } else if (*best != *current_ && rtt_of(*best) + settings_.switch_margin_ms < rtt_of(*current_)) {
    if (!challenger_ || challenger_->first != *best) challenger_.emplace(*best, now);
    if (now - challenger_->second >= settings_.switch_after) pick = best;
  } else {
    challenger_.reset();
  }
  if (pick != current_) {
    std::string line = label() + ": now `" + members_[*pick] + "`";
    if (last_[*pick].rtt_ms) line += " (rtt " + ms_text(*last_[*pick].rtt_ms) + ")";
    if (current_) {
      line += ", was `" + members_[*current_] + "`";
      if (last_[*current_].rtt_ms) line += " (rtt " + ms_text(*last_[*current_].rtt_ms) + ")";
    }
    base::route_log(line);
    current_ = pick;
    challenger_.reset();
  }
  return members_[*current_];
}

}  // namespace vorn::client
