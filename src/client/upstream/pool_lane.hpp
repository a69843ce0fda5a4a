// PoolLane: one list of pooled connections with its limits, the dials under
// way for it and the opens waiting on it, all under the pool's lock. A new
// open takes a free stream, or waits for a dial that still has room for it,
// or starts a dial while connections plus dials stay within the limit, or
// waits (bounded) for a stream to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "base/failure.hpp"
#include "client/upstream/pooled_connection.hpp"

namespace vorn::client {

// A dial under way: other opens wait for its connection instead of dialing
// one of their own.
struct PendingDial {
  std::size_t promised = 1;  // opens counting on its connection, the dialer included
  bool done = false;
};

// One wait of one open, woken from any thread. A timer, not a channel:
// Asio 1.22's channels misbehave once a waiting receive is cancelled, and a
// wait that times out would cancel one. The wake is posted to the waiter's
// own executor, so the timer is only ever touched there; `woken` covers a
// wake that lands before the wait has begun.
struct PoolWaiter : std::enable_shared_from_this<PoolWaiter> {
  explicit PoolWaiter(const asio::any_io_executor& ex) : timer(ex) {}
  void wake() {
    woken.store(true, std::memory_order_release);
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }
  asio::steady_timer timer;
  std::atomic<bool> woken{false};
};

struct LaneLimits {
  std::size_t connections = 1;       // most connections in the list, dials under way included
  std::size_t streams_per_conn = 1;  // fewer where a server's capabilities ask for fewer
};

class PoolLane {
 public:
  enum class Pick { Got, Joined, Dial, Full };
  struct Picked {
    Pick pick = Pick::Full;
    std::shared_ptr<StreamLease> lease;  // Got
    std::shared_ptr<PendingDial> dial;   // Joined, Dial
  };

  explicit PoolLane(LaneLimits limits) : limits_(limits) {}

  const LaneLimits& limits() const { return limits_; }
  // The streams a connection may carry: the configured number, or fewer
  // when the server's capabilities ask for fewer.
  std::size_t stream_limit(const PooledConnection& c) const;

  // Prunes, then decides for one open. `joined` is the dial this open was
  // waiting for, if any: its promise is given back first.
  Picked pick(base::Clock::time_point now, std::chrono::seconds idle_limit, std::shared_ptr<PendingDial>& joined);
  // The dial has ended: it leaves the list of dials; a connection joins the
  // list with one stream for the dialer, which is returned; every waiter
  // goes into `wake`, to be woken once the lock is let go.
  std::shared_ptr<StreamLease> finish_dial(const std::shared_ptr<PendingDial>& dial,
                                           std::shared_ptr<PooledConnection> connection,
                                           std::optional<base::Failure> failure, base::Clock::time_point now,
                                           std::vector<std::shared_ptr<PoolWaiter>>& wake);
  void add(std::shared_ptr<PooledConnection> connection) { connections_.push_back(std::move(connection)); }

  void enqueue(std::shared_ptr<PoolWaiter> waiter);
  // The first waiter, for a stream that ended; null when none waits.
  std::shared_ptr<PoolWaiter> take_first_waiter();
  void take_all_waiters(std::vector<std::shared_ptr<PoolWaiter>>& out);

  std::size_t live_connections() const;
  // The Caps flags agreed on the first live connection; none when none lives.
  std::optional<std::uint32_t> agreed_flags() const;
  std::size_t size() const { return connections_.size(); }
  // Dials of this lane that have failed, and the last one's failure: an open
  // that waited while one failed counts it as a failed dial of its own.
  std::uint64_t failed_dials() const { return failed_dials_; }
  const base::Failure& last_failure() const { return last_failure_; }

 private:
  void prune(base::Clock::time_point now, std::chrono::seconds idle_limit);

  const LaneLimits limits_;
  std::size_t negotiated_ = 0;  // the server's stream limit seen on the last new connection; 0: none
  std::uint64_t failed_dials_ = 0;
  base::Failure last_failure_{std::string()};
  std::list<std::shared_ptr<PooledConnection>> connections_;
  std::vector<std::shared_ptr<PendingDial>> dials_;
  std::deque<std::shared_ptr<PoolWaiter>> waiters_;
  std::size_t compact_at_ = 64;  // drop stale waiters when the deque reaches this
};

}  // namespace vorn::client
