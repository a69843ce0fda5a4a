// The pool's common path: a stream opened on a warm pooled connection and
// dropped again (select, lease, OPEN frame, RST), against the in-process
// upstream the pool tests use.
#include <benchmark/benchmark.h>

#include "client/upstream/upstream_pool.hpp"
#include "pool_fixture.hpp"

namespace vorn::client {
namespace {

using namespace test;

asio::awaitable<void> open_and_drop(benchmark::State* state, std::shared_ptr<UpstreamPool> pool) {
  const auto request =
      cloak::VflowRequest::make(cloak::VflowCommand::Connect, base::Destination::domain("example.com"), 443);
  for (auto _ : *state) {
    auto task = pool->open_pooled_stream("open SOCKS TCP stream", request);
    auto opened = co_await std::move(task);
    if (!opened) {
      state->SkipWithError(opened.error().text.c_str());
      co_return;
    }
  }
}

void BM_OpenPooledStream(benchmark::State& state) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  auto dialer = std::make_shared<UpstreamDialer>(config->upstreams.front(), config, no_lookup(), io.get_executor(),
                                                 loopback_connector());
  auto pool = std::make_shared<UpstreamPool>(config->upstreams.front(), config, [dialer] { return dialer->dial(); });
  run_scenario(io, open_and_drop(&state, pool));
}
BENCHMARK(BM_OpenPooledStream);

}  // namespace
}  // namespace vorn::client
