// One thread per usable processor, each running an io_context of its own.
// With one context shared by every thread, nearly each handler a connection
// posted woke an idle thread and moved the connection to another processor;
// a connection placed on one worker's context stays on its thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/placement.hpp"

namespace vorn::base {

class WorkerContexts {
 public:
  // `workers` threads (at least one): the processors the process may run
  // on (platform::usable_processors), not every one the machine has.
  explicit WorkerContexts(unsigned workers);
  WorkerContexts(const WorkerContexts&) = delete;
  WorkerContexts& operator=(const WorkerContexts&) = delete;
  ~WorkerContexts();

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  // The first worker's context: the process-wide services.
  asio::io_context& first() { return *contexts_.front(); }
  // The context of the next worker in turn, for a new connection.
  asio::io_context& next();
  // The same, in a turn of its own that starts at the first worker: the
  // first tunnel connection of a client shares the listener's thread.
  asio::io_context& next_for_connection();
  // The next in a turn of the workers beside the first, when there are
  // three or more; with fewer, the next in the shared turn.
  asio::io_context& next_beside_first();
  // The next in the shared turn that is not `ex`'s worker, when there are
  // three or more; with fewer, the next in the shared turn.
  asio::io_context& next_beside(const asio::any_io_executor& ex);
  // The context `place` named: First, NextInTurn, NextBesideFirst or NextConnectionTurn
  // (Connections and Stays are relative to the work, so its caller's).
  asio::io_context& context_for(Worker worker);

  // Runs each context on its own thread, the caller running the first;
  // returns once every one is stopped.
  void run();
  // Safe from any thread.
  void stop();

 private:
  asio::io_context& in_turn(std::atomic<unsigned>& turn);

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  // One per worker, made with it: a context makes its reactor (descriptors
  // of its own) with its first timer or socket, and a first socket that
  // comes when descriptors have run out must not be the one to make it.
  std::vector<asio::steady_timer> reactors_;
  std::atomic<unsigned> next_{0};
  std::atomic<unsigned> next_connection_{0};
  std::atomic<unsigned> next_beside_first_{0};
};

// Whether both executors run handlers on the same execution context.
bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b);
// A new strand on the io_context under `ex`; `ex` itself when that is not
// an io_context's executor or a strand of one.
asio::any_io_executor strand_on_context_of(const asio::any_io_executor& ex);

}  // namespace vorn::base
