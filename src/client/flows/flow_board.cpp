/*
 * Keeps byte counts for running flows and folds them into per-path totals when they end. A flow's
 * stream, its handle and its board entry share one tally, which the stream updates without the
 * board's mutex. The mutex guards the maps and the id counter.
 */
#include "client/flows/flow_board.hpp"

#include "client/upstream/tunnel_opener.hpp"

namespace vorn::client {

FlowHandle::~FlowHandle() { board_.remove(id_, *tally_, path_); }

std::unique_ptr<FlowHandle> FlowBoard::add(std::string program, std::string destination, std::string path) {
  auto tally = std::make_shared<base::ByteTally>();
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  live_.emplace(id, Entry{std::move(program), std::move(destination), path, tally});
  return std::make_unique<FlowHandle>(*this, id, std::move(tally), std::move(path));
}

// Erasing and adding happen under one lock, so totals() sees a flow as either live or ended: 500
// bytes sent stay 500 across the change. The handle still owns the tally here, so it can be read
// after the erase.
void FlowBoard::remove(std::uint64_t id, const base::ByteTally& tally, const std::string& path) {
  std::lock_guard lock(mu_);
  live_.erase(id);
  PathTotals& t = ended_[path];
  t.bytes_sent += tally.sent.load(std::memory_order_relaxed);
  t.bytes_received += tally.received.load(std::memory_order_relaxed);
}

std::vector<FlowReading> FlowBoard::flows() const {
  std::lock_guard lock(mu_);
  std::vector<FlowReading> out;
  out.reserve(live_.size());
  for (const auto& [id, e] : live_) {
    out.push_back({id, e.program, e.destination, e.path, e.tally->sent.load(std::memory_order_relaxed),
                   e.tally->received.load(std::memory_order_relaxed)});
  }
  return out;
}

PathTotals FlowBoard::totals(const std::string& path) const {
  std::lock_guard lock(mu_);
  PathTotals t;
  if (auto it = ended_.find(path); it != ended_.end()) t = it->second;
  for (const auto& [id, e] : live_) {
    if (e.path != path) continue;
    t.bytes_sent += e.tally->sent.load(std::memory_order_relaxed);
    t.bytes_received += e.tally->received.load(std::memory_order_relaxed);
  }
  return t;
}

// Handles keep a reference to this board, so they must be gone before static destruction reaches
// it.
FlowBoard& flow_board() {
  static FlowBoard board;
  return board;
}

// The caller must keep the returned handle while the flow runs, since dropping it moves the bytes
// to the ended totals.
std::unique_ptr<FlowHandle> track_flow(TunnelStream& tunnel, const std::optional<std::string>& program,
                                       std::string destination) {
  auto handle = flow_board().add(program.value_or(std::string()), std::move(destination), tunnel.upstream_id);
  tunnel.stream.count_into(handle->tally());
  return handle;
}

}  // namespace vorn::client
