// Runs one piece of work as its own task with a time limit, cancelling it
// when the limit passes. The caller must run on a strand (or a one-thread
// context): the task, its timer and the cancellation all share that executor.
#pragma once

#include <chrono>
#include <exception>

#include <asio/awaitable.hpp>

namespace vorn::client {

struct BoundedOutcome {
  bool timed_out = false;
  std::exception_ptr error;  // the task ended by an exception
};

// Always waits for the task to end, also after a time-out or when the caller
// itself is cancelled, so the task may refer to the caller's locals.
asio::awaitable<BoundedOutcome> run_bounded(asio::awaitable<void> task, std::chrono::steady_clock::duration limit);

}  // namespace vorn::client
