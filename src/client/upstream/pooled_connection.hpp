// PooledConnection: one authenticated, multiplexed tunnel connection as the
// pool holds it, with the counters the pool and the heartbeat share. The
// list it sits in and its locking belong to UpstreamPool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::client {

struct PooledConnection {
  PooledConnection(cloak::MuxConnection m, cloak::Caps c, base::Clock::time_point now,
                   std::optional<std::chrono::seconds> retire)
      : mux(std::move(m)), caps(c), created(now), last_used(now), retire_after(retire) {}

  cloak::MuxConnection mux;
  const cloak::Caps caps;
  const base::Clock::time_point created;
  base::Clock::time_point last_used;  // under the pool's list lock
  const std::optional<std::chrono::seconds> retire_after;
  std::atomic<bool> retired{false};  // set by the heartbeat when the peer stopped answering
  std::atomic<std::size_t> open_streams{0};
  std::shared_ptr<void> heartbeat;   // dropping it ends the heartbeat task
  std::size_t mux_stream_limit = 0;  // the multiplexer's own limit; 0 when unknown
  // Called as each stream lets go of a connection the pool holds (set by the
  // pool before the first stream): wakes an open waiting for room.
  std::function<void()> on_release;

  // True while the multiplexer runs, can still open streams and the
  // heartbeat has not given up on it.
  bool alive() const {
    return !retired.load(std::memory_order_acquire) && mux.is_alive() && !mux.stream_ids_exhausted();
  }
  std::size_t streams() const { return open_streams.load(std::memory_order_acquire); }
};

// Counts one stream on a connection for as long as it lives; also keeps the
// connection itself (and so its multiplexer) from ending under the stream.
class StreamLease {
 public:
  explicit StreamLease(std::shared_ptr<PooledConnection> c) : connection_(std::move(c)) {}
  StreamLease(const StreamLease&) = delete;
  StreamLease& operator=(const StreamLease&) = delete;
  ~StreamLease() {
    connection_->open_streams.fetch_sub(1, std::memory_order_acq_rel);
    if (connection_->on_release) connection_->on_release();
  }
  const std::shared_ptr<PooledConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<PooledConnection> connection_;
};

// Claims one stream slot and returns the lease that gives it back.
inline std::shared_ptr<StreamLease> lease_stream(std::shared_ptr<PooledConnection> c) {
  c->open_streams.fetch_add(1, std::memory_order_acq_rel);
  return std::make_shared<StreamLease>(std::move(c));
}

}  // namespace vorn::client
