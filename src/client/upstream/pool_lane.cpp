#include "client/upstream/pool_lane.hpp"

#include <algorithm>

#include "cloak/caps_negotiation.hpp"

namespace vorn::client {

namespace {

// The agreed max_streams is the smaller of both offers. Below the client's
// own it is the server's, which then admits no more; at the client's own the
// server may admit more (vorn-server takes 1,024), and the configuration
// decides. 0: unknown.
std::size_t server_stream_limit(const cloak::Caps& agreed) {
  static const std::size_t offered = cloak::client_caps().max_streams;
  return agreed.max_streams > 0 && agreed.max_streams < offered ? agreed.max_streams : 0;
}

}  // namespace

std::size_t PoolLane::stream_limit(const PooledConnection& c) const {
  std::size_t limit = limits_.streams_per_conn;
  if (const std::size_t server = server_stream_limit(c.caps)) limit = std::min(limit, server);
  if (c.mux_stream_limit > 0) limit = std::min(limit, c.mux_stream_limit);
  return std::max<std::size_t>(limit, 1);
}

void PoolLane::prune(base::Clock::time_point now, std::chrono::seconds idle_limit) {
  // A removed connection keeps serving the streams already on it and ends
  // when the last of them lets it go.
  connections_.remove_if([&](const std::shared_ptr<PooledConnection>& c) {
    if (!c->alive()) return true;
    if (now - c->last_used > idle_limit) return true;
    return c->retire_after && now - c->created > *c->retire_after;
  });
  // More than the limit (the warm-up's connections landing beside on-demand
  // ones): the least recently used go and end with their last stream.
  while (connections_.size() > limits_.connections) connections_.pop_front();
}

PoolLane::Picked PoolLane::pick(base::Clock::time_point now, std::chrono::seconds idle_limit,
                                std::shared_ptr<PendingDial>& joined) {
  if (joined) {
    if (joined->promised > 0) --joined->promised;
    joined.reset();
  }
  prune(now, idle_limit);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    auto& c = *it;
    if (!c->alive() || c->streams() >= stream_limit(*c)) continue;
    // Least recently used first: the chosen one goes to the back.
    auto chosen = c;
    connections_.erase(it);
    chosen->last_used = now;
    Picked got{Pick::Got, lease_stream(chosen), nullptr};
    connections_.push_back(std::move(chosen));
    return got;
  }
  // A dial under way with room left for this open: wait for it.
  std::size_t room = limits_.streams_per_conn;
  if (negotiated_ > 0) room = std::min(room, negotiated_);
  for (auto& d : dials_) {
    if (d->promised < room) {
      ++d->promised;
      return {Pick::Joined, nullptr, d};
    }
  }
  if (connections_.size() + dials_.size() < limits_.connections) {
    auto d = std::make_shared<PendingDial>();
    dials_.push_back(d);
    return {Pick::Dial, nullptr, std::move(d)};
  }
  return {Pick::Full, nullptr, nullptr};
}

std::shared_ptr<StreamLease> PoolLane::finish_dial(const std::shared_ptr<PendingDial>& dial,
                                                   std::shared_ptr<PooledConnection> connection,
                                                   std::optional<base::Failure> failure, base::Clock::time_point now,
                                                   std::vector<std::shared_ptr<PoolWaiter>>& wake) {
  std::erase(dials_, dial);
  dial->done = true;
  if (failure) {
    ++failed_dials_;
    last_failure_ = std::move(*failure);
  }
  take_all_waiters(wake);
  if (!connection) return nullptr;
  negotiated_ = server_stream_limit(connection->caps);
  connection->last_used = now;
  auto lease = lease_stream(connection);
  connections_.push_back(std::move(connection));
  return lease;
}

// A waiter the deque alone still holds has stopped waiting (its time ran
// out, or its open went away): waking it would waste the wake.
static bool stale(const std::shared_ptr<PoolWaiter>& w) { return w.use_count() == 1; }

void PoolLane::enqueue(std::shared_ptr<PoolWaiter> waiter) {
  waiters_.push_back(std::move(waiter));
  if (waiters_.size() < compact_at_) return;
  std::erase_if(waiters_, stale);
  compact_at_ = std::max<std::size_t>(64, 2 * waiters_.size());
}

std::shared_ptr<PoolWaiter> PoolLane::take_first_waiter() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (!stale(w)) return w;
  }
  return nullptr;
}

void PoolLane::take_all_waiters(std::vector<std::shared_ptr<PoolWaiter>>& out) {
  for (auto& w : waiters_) out.push_back(std::move(w));
  waiters_.clear();
}

std::optional<std::uint32_t> PoolLane::agreed_flags() const {
  for (const auto& c : connections_)
    if (c->alive()) return c->caps.flags;
  return std::nullopt;
}

std::size_t PoolLane::live_connections() const {
  std::size_t n = 0;
  for (const auto& c : connections_) n += c->alive() ? 1 : 0;
  return n;
}

}  // namespace vorn::client
