#include "client/upstream/warm_up.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.hpp"
#include "base/use_tuple.hpp"

namespace vorn::client {
namespace {

using base::use_tuple;

// One pool's warm-up, touched only on the warm-up's strand.
struct PoolWarmUp {
  explicit PoolWarmUp(const asio::any_io_executor& ex, std::chrono::milliseconds limit)
      : limit_at(std::chrono::steady_clock::now() + limit), done(ex, limit_at) {}
  const std::chrono::steady_clock::time_point limit_at;
  asio::steady_timer done;  // fires at the pool's limit; cancelled when every dial has ended
  std::size_t running = 0;
  std::size_t added = 0;
  bool over = false;  // past the limit: late dials are dropped, not added
};

asio::awaitable<void> warm_dial(std::shared_ptr<UpstreamPool> pool, std::shared_ptr<PoolWarmUp> state) {
  auto dialing = pool->dial();
  auto dialed = co_await std::move(dialing);
  // A dial ending at or after the limit was unfinished when the limit came,
  // even if its result got here before the limit's timer did (a dial that
  // hit its own deadline at the same moment): the limit's line reports it.
  if (std::chrono::steady_clock::now() >= state->limit_at) state->over = true;
  if (state->over) co_return;
  if (dialed) {
    pool->add_connection(std::move(dialed).value());
    ++state->added;
  } else {
    base::err_line("upstream `" + pool->id() + "`: pool warmup skipped (will retry on demand): " + dialed.error().text);
  }
  if (--state->running == 0) state->done.cancel();
}

}  // namespace

asio::awaitable<std::size_t> run_warm_up(std::shared_ptr<PoolMap> pools, std::chrono::milliseconds per_pool_limit) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t total = 0;
  for (const auto& pool : pools->pools()) {
    const auto count = static_cast<std::size_t>(pool->config().pool_min_size);
    if (count == 0) continue;
    auto state = std::make_shared<PoolWarmUp>(ex, per_pool_limit);
    state->running = count;
    for (std::size_t i = 0; i < count; ++i) asio::co_spawn(ex, warm_dial(pool, state), asio::detached);
    auto [ec] = co_await state->done.async_wait(use_tuple);
    if (state->over || (!ec && state->running > 0)) {
      state->over = true;
      base::err_line("upstream `" + pool->id() + "`: pool warm-up timed out after 8 s; will retry on demand");
    }
    total += state->added;
  }
  base::out_line("vorn-client warm pool: " + std::to_string(total) +
                 " pre-handshaked VeilShroud connection(s) across " + std::to_string(pools->pools().size()) +
                 " upstream(s)");
  co_return total;
}

void start_warm_up(asio::any_io_executor executor, std::shared_ptr<PoolMap> pools) {
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, run_warm_up(std::move(pools)), asio::detached);
}

}  // namespace vorn::client
