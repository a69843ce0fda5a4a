// run_bounded: the task's value when it ends in time; at the limit the task is
// cancelled and still awaited to its end; an exception is handed back.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/bounded_task.hpp"
#include "base/use_tuple.hpp"

namespace vorn::base {
namespace {

using namespace std::chrono_literals;

// Sleeps for `wait`, then returns its text; `ended` is set however it ends.
asio::awaitable<std::string> sleeper(std::chrono::milliseconds wait, bool& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(use_tuple);
  ended = true;
  if (ec) co_return "cancelled";
  co_return "slept";
}

asio::awaitable<int> thrower() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("boom");
}

template <typename Body>
void run(Body body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

TEST(RunBounded, ReturnsTheValueWhenTheTaskEndsInTime) {
  bool ended = false;
  Bounded<std::string> outcome;
  run([&]() -> asio::awaitable<void> { outcome = co_await run_bounded(sleeper(1ms, ended), 5s); });
  EXPECT_TRUE(ended);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.value, "slept");
}

TEST(RunBounded, CancelsAtTheLimitAndAwaitsTheTaskToItsEnd) {
  bool ended = false;
  bool ended_before_return = false;
  Bounded<std::string> outcome;
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    outcome = co_await run_bounded(sleeper(10s, ended), 20ms);
    ended_before_return = ended;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(ended_before_return);
  EXPECT_TRUE(outcome.timed_out);
  // The task saw the cancellation and still returned.
  EXPECT_EQ(outcome.value, "cancelled");
}

TEST(RunBounded, HandsBackAnException) {
  Bounded<int> outcome;
  run([&]() -> asio::awaitable<void> { outcome = co_await run_bounded(thrower(), 5s); });
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_FALSE(outcome.value);
  ASSERT_TRUE(outcome.error);
  EXPECT_THROW(std::rethrow_exception(outcome.error), std::runtime_error);
}

}  // namespace
}  // namespace vorn::base
