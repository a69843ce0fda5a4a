/*
 * Races staggered connection attempts over the candidate addresses and returns the first transport
 * to come up, or one error text. The round spawns one attempt per candidate and then sleeps on a
 * timer set to the deadline; attempts report into a shared RoundState, and cancelling that timer
 * is how they wake the round. Shared ownership of the state lets stopped attempts unwind after the
 * round has returned. There is no lock, so the executor must not run two handlers at once.
 */
#include "client/upstream/connection_round.hpp"

#include <memory>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bounded_task.hpp"
#include "base/output.hpp"
#include "base/use_tuple.hpp"

namespace vorn::client {
namespace {

using base::use_tuple;
using TransportResult = base::Result<cloak::TunnelTransport, std::string>;

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Everything here is touched only on the round's strand.
struct RoundState {
  RoundState(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline, std::string i,
             std::string l)
      : done(ex, deadline), id(std::move(i)), label(std::move(l)) {}

  asio::steady_timer done;  // fires at the deadline; cancelled when the round is decided
  // Held by pointer because a signal cannot be moved when the vector grows, and each spawned
  // attempt is bound to the slot of its own signal.
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
  // Attempts whose completion handler has not run yet.
  std::size_t running = 0;
  bool finished = false;
  std::optional<RoundWin> win;
  std::optional<std::string> last_failure;
  const std::string id;
  const std::string label;

  void finish() {
    // The flag is set before the signals go out, so whatever they resume already sees the round as
    // decided, and a second call does nothing.
    if (finished) return;
    finished = true;
    for (auto& stop : stops) stop->emit(asio::cancellation_type::terminal);
    done.cancel();
  }
  void failed(std::string text) {
    // Once the round is decided, the errors of stopped attempts are dropped. Before that, a later
    // failure replaces an earlier one, so the round reports the most recent.
    if (!finished) last_failure = std::move(text);
  }
  void attempt_ended(const std::exception_ptr& e) {
    if (e) failed("upstream `" + id + "`: connect task failed: " + exception_text(e));
    // The last attempt to end closes the round at once, so a round in which every address failed
    // does not sit out the deadline.
    if (--running == 0) finish();
  }
};

asio::awaitable<void> attempt(std::shared_ptr<RoundState> state, std::size_t index, base::SocketAddress address,
                              TransportConnector connect, RoundTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  if (index > 0) {
    // Start times depend on the index alone: with a 350 ms stagger the third address waits 700 ms,
    // even if the first two have already failed.
    asio::steady_timer wait(ex, timings.stagger * static_cast<int>(index));
    auto [ec] = co_await wait.async_wait(use_tuple);
    if (ec || state->finished) co_return;
  }
  asio::ip::tcp::endpoint endpoint(address.ip, address.port);
  auto task = base::run_bounded(connect(endpoint), timings.attempt_limit);
  auto outcome = co_await std::move(task);
  std::optional<TransportResult>& result = outcome.value;
  if (state->finished) co_return;  // decided elsewhere; a late transport is dropped here
  if (outcome.timed_out) {
    state->failed(address.to_string() + ": timed out after 4 s");
  } else if (outcome.error) {
    state->failed("upstream `" + state->id + "`: connect task failed: " + exception_text(outcome.error));
  } else if (!result || !*result) {
    // Two levels can be empty: no result at all, or a result that holds the connector's error
    // text.
    state->failed(address.to_string() + ": " + (result ? result->error() : std::string("no result")));
  } else {
    // The win must be stored before finish(), which wakes the round to read it.
    state->win.emplace(RoundWin{std::move(**result), address});
    state->finish();
  }
}

}  // namespace

std::string deadline_exceeded_text(std::string_view id) {
  return "upstream `" + std::string(id) + "`: connect exceeded global 8 s deadline";
}

asio::awaitable<RoundResult> run_connection_round(std::string id, std::string label,
                                                  std::vector<base::SocketAddress> candidates,
                                                  TransportConnector connect,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  RoundTimings timings) {
  if (candidates.empty()) co_return base::fail("upstream `" + id + "`: " + label + " produced no new addresses");
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RoundState>(ex, deadline, id, label);
  // The full count is set before the first spawn, so an attempt that ends early cannot bring it to
  // zero while others are still to be started.
  state->running = candidates.size();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    state->stops.push_back(std::make_unique<asio::cancellation_signal>());
    // The completion handler holds the state too, which keeps the signal behind the bound slot
    // alive until the attempt has ended.
    asio::co_spawn(ex, attempt(state, i, candidates[i], connect, timings),
                   asio::bind_cancellation_slot(state->stops.back()->slot(),
                                                [state](std::exception_ptr e) { state->attempt_ended(e); }));
  }
  while (!state->finished) {
    auto [ec] = co_await state->done.async_wait(use_tuple);
    // The flag is tested before the error code because an attempt may decide the round after the
    // timer has expired but before this coroutine resumes. With the round undecided, no error
    // means the deadline passed, and an error means the wait was cancelled from outside.
    if (state->finished) break;
    if (!ec) {
      state->finish();
      co_return base::fail(deadline_exceeded_text(id));
    }
    // The dial itself was cancelled: stop every attempt with it.
    state->finish();
    // The cancellation stays recorded in the coroutine's state; under asio's default, a later
    // co_await in the caller would throw instead of letting it handle the error returned here.
    co_await asio::this_coro::reset_cancellation_state();
    co_return base::fail("upstream `" + id + "`: " + label + " connect cancelled");
  }
  if (state->win) {
    RoundWin win = std::move(*state->win);
    state->win.reset();
    base::err_line("upstream `" + id + "`: " + label + " connected to " + win.address.to_string());
    co_return std::move(win);
  }
  if (state->last_failure) co_return base::fail(std::move(*state->last_failure));
  co_return base::fail("upstream `" + id + "`: " + label + " addresses failed");
}

}  // namespace vorn::client
