// The asynchronous runtime: one io_context run by one thread per logical
// processor, and a separate pool for blocking work (OS resolver, route
// commands, blocking connects) so it never stalls the I/O threads.
#pragma once

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace vorn::client {

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }
  unsigned worker_count() const { return workers_; }

  // Runs the io_context on worker_count() threads, the caller being one of
  // them; returns only if the io_context is stopped.
  void run();

 private:
  unsigned workers_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
};

}  // namespace vorn::client
