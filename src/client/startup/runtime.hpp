// The asynchronous runtime: one thread per logical processor, each running
// an io_context of its own, and a separate pool for blocking work (OS
// resolver, route commands, blocking connects) so it never stalls the I/O
// threads. With one io_context shared by every thread, nearly each handler a
// flow posts woke an idle thread and moved the flow to another processor;
// a connection placed on one worker's context stays on its thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace vorn::client {

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The first worker's context: process-wide services (listeners, DNS,
  // control endpoint, TUN mode, the pools' own timers).
  asio::io_context& io() { return *contexts_.front(); }
  // The context of the next worker in turn, for a new connection.
  asio::io_context& next_worker();
  asio::thread_pool& blocking() { return blocking_; }
  unsigned worker_count() const { return workers_; }

  // Runs each worker's context on its own thread, the caller running the
  // first; returns only once they are stopped.
  void run();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  unsigned workers_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  // One per worker, made with it: a context makes its reactor (descriptors
  // of its own) with its first timer or socket, and a first socket that
  // comes when descriptors have run out must not be the one to make it.
  std::vector<asio::steady_timer> reactors_;
  std::atomic<unsigned> next_{0};
  asio::thread_pool blocking_;
};

}  // namespace vorn::client
