/*
 * Runs a task beside a limit timer and resumes the caller only once the task has ended. Time-out
 * and caller cancellation both go through one signal to the task, whose completion handler stores
 * the outcome and wakes the caller.
 */
#include "base/bounded_task.hpp"

#include <memory>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/use_tuple.hpp"

namespace vorn::base {
namespace {

// Held by shared_ptr because the timer's handler can still run after run_bounded() has returned.
struct BoundedState {
  explicit BoundedState(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  asio::cancellation_signal stop;
  bool finished = false;
  bool timed_out = false;
  std::exception_ptr error;
};

}  // namespace

asio::awaitable<BoundedOutcome> run_bounded(asio::awaitable<void> task, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<BoundedState>(ex);
  asio::steady_timer limit_timer(ex, limit);
  limit_timer.async_wait([state](const asio::error_code& ec) {
    // A timer that has already expired can no longer be cancelled, so the flag keeps a late
    // handler from reporting a time-out.
    if (ec || state->finished) return;
    state->timed_out = true;
    state->stop.emit(asio::cancellation_type::terminal);
  });
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(state->stop.slot(), [state](std::exception_ptr e) {
                   state->finished = true;
                   state->error = e;
                   state->done.cancel();
                 }));
  // The flag, not the wake-up, decides.
  while (!state->finished) {
    auto [ec] = co_await state->done.async_wait(use_tuple);
    if (ec && !state->finished) {
      // The caller was cancelled: pass it on and still wait for the task.
      state->stop.emit(asio::cancellation_type::terminal);
      // Without this reset the next co_await would throw at once and leave the task running.
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  limit_timer.cancel();
  co_return BoundedOutcome{state->timed_out, state->error};
}

}  // namespace vorn::base
