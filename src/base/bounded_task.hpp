// Deadlines, and which form to use when:
// - SocketDeadline (socket_deadline.hpp): a phase of one connection (a
//   handshake, a negotiation) must end in time; when it runs over, the
//   socket's pending operations are cancelled and the code reads on to its
//   normal error path. Nothing extra is spawned; the socket stays owned by
//   the caller.
// - run_bounded (here): a whole sub-task (a lookup, a connect with its
//   handshake, a message exchange) gets a limit. It runs as its own task, is
//   cancelled at the limit and is always awaited to its end, so it may refer
//   to the caller's locals and never outlives them.
// - `co_await (op || timer.async_wait(...))` (awaitable operators): one
//   operation raced against a timer, where the loser is simply cancelled and
//   the object stays usable (peeking at a first byte, waiting on a queue).
// - A plain timer loop: periodic work (heartbeats, sweeps), where the time
//   itself is the event rather than a limit on something else.
//
// The caller of run_bounded must run on a strand (or a one-thread context):
// the task, its timer and the cancellation all share that executor.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

namespace vorn::base {

struct BoundedOutcome {
  bool timed_out = false;
  std::exception_ptr error;  // the task ended by an exception
};

// A bounded task's end, with its value when it returned one (a task that
// ignores the cancellation may still return after timing out).
template <typename T>
struct Bounded {
  bool timed_out = false;
  std::exception_ptr error;
  std::optional<T> value;
};

// Always waits for the task to end, also after a time-out or when the caller
// itself is cancelled, so the task may refer to the caller's locals.
asio::awaitable<BoundedOutcome> run_bounded(asio::awaitable<void> task, std::chrono::steady_clock::duration limit);

namespace detail {
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <typename T>
requires(!std::is_void_v<T>) asio::awaitable<Bounded<T>> run_bounded(asio::awaitable<T> task,
                                                                     std::chrono::steady_clock::duration limit) {
  Bounded<T> bounded;
  // `bounded` outlives the task: run_bounded awaits the task's end.
  BoundedOutcome outcome = co_await run_bounded(detail::store_result(std::move(task), bounded.value), limit);
  bounded.timed_out = outcome.timed_out;
  bounded.error = outcome.error;
  co_return bounded;
}

}  // namespace vorn::base
