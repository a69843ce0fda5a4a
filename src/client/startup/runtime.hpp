// The asynchronous runtime: the workers (base/worker_contexts.hpp: one
// thread per processor the process may run on, each with an io_context of
// its own) and a separate pool for blocking work (OS resolver, route
// commands, blocking connects) so it never stalls them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "base/worker_contexts.hpp"

namespace vorn::client {

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The first worker's context: process-wide services (listeners, DNS,
  // control endpoint, TUN mode, the pools' own timers).
  asio::io_context& io() { return workers_.first(); }
  // The context of the next worker in turn, for a new connection.
  asio::io_context& next_worker() { return workers_.next(); }
  // The context of the next worker in turn for a tunnel connection, the
  // first one included: the first tunnel connection shares the listener's.
  asio::io_context& next_connection_worker() { return workers_.next_for_connection(); }
  // Where new work of `kind` runs (base/placement.hpp), `live` as there.
  asio::io_context& worker_for(base::Work kind, std::size_t live = 0) {
    return workers_.context_for(base::place(kind, live));
  }
  asio::thread_pool& blocking() { return blocking_; }
  unsigned worker_count() const { return workers_.size(); }

  // Runs the workers, the caller being the first; returns only once they
  // are stopped.
  void run() { workers_.run(); }

 private:
  base::WorkerContexts workers_;
  asio::thread_pool blocking_;
};

}  // namespace vorn::client
