#include "client/upstream/measure_keeper.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/output.hpp"
#include "base/use_tuple.hpp"

namespace vorn::client {
namespace {

using Millis = std::chrono::duration<double, std::milli>;

asio::awaitable<void> keep_measured(std::shared_ptr<UpstreamPool> pool, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool failing = false;
  // The warm-up dials first; a look before it is done would dial twice.
  auto wait = std::max<std::chrono::milliseconds>(interval, std::chrono::seconds(2));
  for (;;) {
    timer.expires_after(wait);
    wait = interval;
    co_await timer.async_wait(base::use_tuple);
    if (pool->live_connections() == pool->live_udp_connections()) {
      const auto started = std::chrono::steady_clock::now();
      auto dialing = pool->dial();
      auto dialed = co_await std::move(dialing);
      if (dialed) {
        pool->health().record_success(Millis(std::chrono::steady_clock::now() - started));
        pool->add_connection(std::move(dialed).value());
        failing = false;
      } else {
        pool->health().record_failure();
        // One line when the path goes, not one a second while it stays gone.
        if (!failing) base::err_line("upstream `" + pool->id() + "`: measuring dial failed: " + dialed.error().text);
        failing = true;
      }
    }
  }
}

}  // namespace

void start_measure_keeper(asio::any_io_executor executor, std::shared_ptr<PoolMap> pools,
                          std::chrono::milliseconds interval) {
  for (const auto& id : pools->measured_upstreams()) {
    UpstreamPool* found = pools->find(id);
    if (!found) continue;
    for (const auto& pool : pools->pools()) {
      if (pool.get() == found)
        asio::co_spawn(asio::make_strand(executor), keep_measured(pool, interval), asio::detached);
    }
  }
}

}  // namespace vorn::client
