#include "watch_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace vorn::vornctl {
namespace {

constexpr const char* kBars[] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr std::size_t kSparkWidth = 30;
constexpr std::size_t kFlowRows = 8;

std::string pad(std::string s, std::size_t width) {
  s.append(s.size() < width ? width - s.size() : 1, ' ');
  return s;
}

std::string ms_text(const std::optional<double>& ms) {
  if (!ms) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, *ms < 10 ? "%.1f ms" : "%.0f ms", *ms);
  return buf;
}

std::string rate_or_dash(std::uint64_t now, std::optional<std::uint64_t> before, double seconds) {
  if (!before || seconds <= 0 || now < *before) return "-";
  return rate_text(static_cast<double>(now - *before) / seconds);
}

}  // namespace

std::string sparkline(const std::vector<std::optional<double>>& history, std::size_t width) {
  const std::size_t start = history.size() > width ? history.size() - width : 0;
  double lo = 0, hi = 0;
  bool any = false;
  for (std::size_t i = start; i < history.size(); ++i) {
    if (!history[i]) continue;
    lo = any ? std::min(lo, *history[i]) : *history[i];
    hi = any ? std::max(hi, *history[i]) : *history[i];
    any = true;
  }
  std::string out;
  for (std::size_t i = start; i < history.size(); ++i) {
    if (!history[i]) {
      out += "x";
      continue;
    }
    std::size_t level = 0;
    if (hi > lo) level = static_cast<std::size_t>(std::lround((*history[i] - lo) / (hi - lo) * 7));
    out += kBars[std::min<std::size_t>(level, 7)];
  }
  return out;
}

std::string rate_text(double bytes_per_second) {
  char buf[32];
  if (bytes_per_second < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f B/s", bytes_per_second);
  } else if (bytes_per_second < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB/s", bytes_per_second / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes_per_second / (1024 * 1024));
  }
  return buf;
}

std::vector<std::string> watch_frame(const control::StatusReport& now, const control::StatusReport* previous,
                                     double seconds) {
  std::vector<std::string> lines;
  lines.push_back("vorn-client  mode " + now.mode + "  default " + now.default_action +
                  (now.active ? "" : "  (inactive: new proxy connections are closed)"));
  lines.emplace_back();
  std::size_t id_width = 10;
  for (const auto& u : now.upstreams) id_width = std::max(id_width, u.id.size() + 1);
  lines.push_back(pad("UPSTREAM", id_width) + pad("STATE", 14) + pad("RTT", 9) + pad("JITTER", 9) + pad("LOSS", 7) +
                  pad("UP", 12) + pad("DOWN", 12) + "RTT HISTORY");
  for (const auto& u : now.upstreams) {
    std::optional<std::uint64_t> sent_before, received_before;
    if (previous) {
      for (const auto& p : previous->upstreams) {
        if (p.id != u.id) continue;
        sent_before = p.bytes_sent;
        received_before = p.bytes_received;
      }
    }
    char loss[16];
    std::snprintf(loss, sizeof loss, "%.0f %%", u.loss_pct);
    lines.push_back(
        pad(u.id, id_width) + pad(u.state, 14) + pad(ms_text(u.heartbeat_rtt_ms), 9) + pad(ms_text(u.jitter_ms), 9) +
        pad(u.rtt_history.empty() ? "-" : loss, 7) + pad(rate_or_dash(u.bytes_sent, sent_before, seconds), 12) +
        pad(rate_or_dash(u.bytes_received, received_before, seconds), 12) + sparkline(u.rtt_history, kSparkWidth));
    if (u.udp_rtt_history.empty()) continue;
    // The native UDP side channel, measured by its own probes.
    std::snprintf(loss, sizeof loss, "%.0f %%", u.udp_loss_pct);
    lines.push_back(pad("", id_width) + pad(" native UDP", 14) + pad(ms_text(u.udp_rtt_ms), 9) +
                    pad(ms_text(u.udp_jitter_ms), 9) + pad(loss, 7) + pad("", 24) +
                    sparkline(u.udp_rtt_history, kSparkWidth));
  }
  lines.emplace_back();
  // The busiest flows by bytes a second since the last frame; new ones by
  // what they moved so far.
  std::map<std::uint64_t, const control::FlowStatus*> before;
  if (previous) {
    for (const auto& f : previous->flows) before[f.id] = &f;
  }
  struct Row {
    const control::FlowStatus* flow;
    double up, down;
    bool rated;
  };
  std::vector<Row> rows;
  for (const auto& f : now.flows) {
    auto it = before.find(f.id);
    if (it != before.end() && seconds > 0) {
      rows.push_back(
          {&f, static_cast<double>(f.bytes_sent - std::min(f.bytes_sent, it->second->bytes_sent)) / seconds,
           static_cast<double>(f.bytes_received - std::min(f.bytes_received, it->second->bytes_received)) / seconds,
           true});
    } else {
      rows.push_back({&f, static_cast<double>(f.bytes_sent), static_cast<double>(f.bytes_received), false});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.rated != b.rated) return a.rated;
    return a.up + a.down > b.up + b.down;
  });
  lines.push_back("FLOWS  " + std::to_string(now.flows.size()) + " shown, busiest first");
  lines.push_back(pad("PROGRAM", 16) + pad("DESTINATION", 30) + pad("PATH", id_width) + pad("UP", 12) + "DOWN");
  for (std::size_t i = 0; i < rows.size() && i < kFlowRows; ++i) {
    const Row& r = rows[i];
    lines.push_back(pad(r.flow->program.empty() ? "-" : r.flow->program, 16) + pad(r.flow->destination, 30) +
                    pad(r.flow->path, id_width) + pad(r.rated ? rate_text(r.up) : "-", 12) +
                    (r.rated ? rate_text(r.down) : "-"));
  }
  return lines;
}

}  // namespace vorn::vornctl
