// The upstream pool against an in-process upstream: stream packing over
// connections, capacity waits, stream-open retries, the acquire's dial
// retries, and the warm-up.
#include <gtest/gtest.h>

#include <thread>

#include "base/use_tuple.hpp"
#include "client/upstream/pool_map.hpp"
#include "client/upstream/upstream_pool.hpp"
#include "client/upstream/warm_up.hpp"
#include "pool_fixture.hpp"

namespace vorn::client {
namespace {

using base::use_tuple;
using namespace test;
using namespace std::chrono_literals;

cloak::VflowRequest connect_request() {
  return cloak::VflowRequest::make(cloak::VflowCommand::Connect, base::Destination::domain("example.com"), 443);
}

std::shared_ptr<UpstreamPool> dialing_pool(asio::io_context& io, std::shared_ptr<ClientConfig> config,
                                           DialTimings timings = {}) {
  auto dialer = std::make_shared<UpstreamDialer>(config->upstreams.front(), config, no_lookup(), io.get_executor(),
                                                 loopback_connector(), timings);
  return std::make_shared<UpstreamPool>(config->upstreams.front(), config, [dialer] { return dialer->dial(); });
}

// A connection whose multiplexer has already ended: its peer closed at once.
asio::awaitable<std::shared_ptr<PooledConnection>> dead_connection() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), use_tuple);
  auto [ec, server] = co_await acceptor.async_accept(use_tuple);
  EXPECT_FALSE(ec);
  server.close();
  auto mux = cloak::start_mux(client_stream(std::move(client)), cloak::MuxOptions{});
  while (mux.is_alive()) co_await pause(1ms);
  co_return std::make_shared<PooledConnection>(std::move(mux), cloak::Caps{}, base::system_clock().now(), std::nullopt);
}

asio::awaitable<void> streams_pack_onto_connections(TestUpstream& upstream, std::shared_ptr<UpstreamPool> pool) {
  std::vector<TunnelStream> streams;
  for (int i = 0; i < 8; ++i) {
    auto opened_task = pool->open_pooled_stream("open SOCKS TCP stream", connect_request());
    auto opened = co_await std::move(opened_task);
    EXPECT_TRUE(opened) << opened.error().text;
    if (!opened) co_return;
    streams.push_back(std::move(opened).value());
  }
  EXPECT_EQ(upstream.state().connections, 1u);
  auto ninth_task = pool->open_pooled_stream("open SOCKS TCP stream", connect_request());
  auto ninth = co_await std::move(ninth_task);
  EXPECT_TRUE(ninth);
  if (!ninth) co_return;
  streams.push_back(std::move(ninth).value());
  EXPECT_EQ(upstream.state().connections, 2u);
  while (streams.size() < 32) {
    auto opened_task = pool->open_pooled_stream("open SOCKS TCP stream", connect_request());
    auto opened = co_await std::move(opened_task);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    streams.push_back(std::move(opened).value());
  }
  EXPECT_EQ(upstream.state().connections, 4u);
  EXPECT_EQ(pool->live_connections(), 4u);

  // The 33rd waits for room: it gets none while all 32 stay open...
  bool done = false;
  std::optional<TunnelOpenResult> thirty_third;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](std::shared_ptr<UpstreamPool> p, bool* d, std::optional<TunnelOpenResult>* out) -> asio::awaitable<void> {
        auto task = p->open_pooled_stream("open HTTP proxy stream", connect_request());
        out->emplace(co_await std::move(task));
        *d = true;
      }(pool, &done, &thirty_third),
      asio::detached);
  co_await pause(200ms);
  EXPECT_FALSE(done);
  // ...and takes the slot of the first stream dropped, without a fifth connection.
  streams.erase(streams.begin() + 3);
  while (!done) co_await pause(5ms);
  EXPECT_TRUE(thirty_third && *thirty_third);
  if (!(thirty_third && *thirty_third)) co_return;
  EXPECT_EQ(upstream.state().connections, 4u);
  co_await wait_for([&] { return upstream.state().streams == 33; });
  EXPECT_EQ(upstream.state().streams, 33u);
  EXPECT_EQ((*thirty_third)->upstream_id, "a");
  EXPECT_EQ((*thirty_third)->caps.max_streams, 64);
}

TEST(UpstreamPool, PacksStreamsAndWaitsForRoomWhenFull) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto pool = dialing_pool(io, config_with({{"a", upstream.address()}}));
  run_scenario(io, streams_pack_onto_connections(upstream, pool));
}

asio::awaitable<void> one_slot_pool(std::shared_ptr<UpstreamPool> pool, TestUpstream& upstream) {
  for (int i = 0; i < 3; ++i) {
    auto opened_task = pool->open_pooled_stream("tun: open stream", connect_request());
    auto opened = co_await std::move(opened_task);
    EXPECT_TRUE(opened) << opened.error().text;
    if (!(opened)) co_return;
    // Dropped at the end of the iteration: the next open reuses the connection.
  }
  EXPECT_EQ(upstream.state().connections, 1u);
  co_await wait_for([&] { return upstream.state().streams == 3; });
  EXPECT_EQ(upstream.state().streams, 3u);
}

TEST(UpstreamPool, DroppingAStreamFreesItsSlot) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  config->pool_max_size = 1;
  config->pool_max_streams_per_conn = 1;
  run_scenario(io, one_slot_pool(dialing_pool(io, config), upstream));
}

struct DeadDials {
  int dials = 0;
  int dead_first = 0;  // this many dials give dead connections, later ones fail with "no more"
};

asio::awaitable<DialResult> dial_dead_then_fail(std::shared_ptr<DeadDials> dials) {
  ++dials->dials;
  if (dials->dials > dials->dead_first) co_return base::fail(std::string("no more"));
  co_return co_await dead_connection();
}

asio::awaitable<void> dispatcher_closed_retries(std::shared_ptr<ClientConfig> config) {
  auto dials = std::make_shared<DeadDials>();
  dials->dead_first = 4;
  UpstreamPool pool(config->upstreams.front(), config, [dials] { return dial_dead_then_fail(dials); });
  auto opened_task = pool.open_pooled_stream("open HTTP CONNECT stream", connect_request());
  auto opened = co_await std::move(opened_task);
  EXPECT_FALSE(opened);
  if ((opened)) co_return;
  EXPECT_EQ(opened.error().text, "open HTTP CONNECT stream: dispatcher closed after 4 attempts");
  EXPECT_EQ(opened.error().kind, base::FailureKind::DispatcherClosed);
  EXPECT_EQ(dials->dials, 4);
  // Each dial's success reset the count; the last refused open left one failure.
  EXPECT_EQ(pool.health().snapshot().consecutive_failures, 1u);

  // One dead connection, then the acquire's dial fails twice: the error is the acquire's.
  auto fewer = std::make_shared<DeadDials>();
  fewer->dead_first = 1;
  UpstreamPool second(
      config->upstreams.front(), config, [fewer] { return dial_dead_then_fail(fewer); }, base::system_clock(),
      PoolTimings{20ms, 15ms, 1ms});
  auto failed_task = second.open_pooled_stream("tun: open stream", connect_request());
  auto failed = co_await std::move(failed_task);
  EXPECT_FALSE(failed);
  if ((failed)) co_return;
  EXPECT_EQ(failed.error().text, "tun: open stream: acquire upstream: no more");
  EXPECT_EQ(failed.error().kind, base::FailureKind::Other);
  EXPECT_EQ(second.health().snapshot().consecutive_failures, 3u);
}

TEST(UpstreamPool, DispatcherClosedIsRetriedAndRecordedAsAFailure) {
  asio::io_context& io = test_context();
  auto config = config_with({{"a", refused_address(io)}});
  testing::internal::CaptureStderr();
  run_scenario(io, dispatcher_closed_retries(config));
  testing::internal::GetCapturedStderr();
}

asio::awaitable<DialResult> failing_dial(int* calls) {
  ++*calls;
  co_return base::fail(std::string("boom"));
}

asio::awaitable<void> two_failed_dials(std::shared_ptr<ClientConfig> config) {
  int calls = 0;
  UpstreamPool pool(config->upstreams.front(), config, [&calls] { return failing_dial(&calls); });
  auto opened_task = pool.open_pooled_stream("open SOCKS TCP stream", connect_request());
  auto opened = co_await std::move(opened_task);
  EXPECT_FALSE(opened);
  if ((opened)) co_return;
  EXPECT_EQ(opened.error().text, "open SOCKS TCP stream: acquire upstream: boom");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pool.health().snapshot().consecutive_failures, 2u);

  auto dedicated_task = pool.open_dedicated_stream("tun-udp: open dedicated UDP_ASSOCIATE stream", connect_request());

  auto dedicated = co_await std::move(dedicated_task);
  EXPECT_FALSE(dedicated);
  if ((dedicated)) co_return;
  EXPECT_EQ(dedicated.error().text, "tun-udp: open dedicated UDP_ASSOCIATE stream: acquire dedicated upstream: boom");
  EXPECT_EQ(calls, 3);  // no retry for a dedicated stream
  EXPECT_EQ(pool.health().snapshot().consecutive_failures, 3u);
}

TEST(UpstreamPool, TwoFailedDialsFailTheAcquireAfterOneRetryLine) {
  asio::io_context& io = test_context();
  auto config = config_with({{"a", refused_address(io)}});
  testing::internal::CaptureStderr();
  run_scenario(io, two_failed_dials(config));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("upstream `a`: acquire failed (attempt 1/2), retrying in 750ms: boom\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("attempt 2/2"), std::string::npos);
  EXPECT_NE(err.find("upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s"),
            std::string::npos);
}

asio::awaitable<void> dedicated_stream_owns_its_connection(TestUpstream& upstream, std::shared_ptr<UpstreamPool> pool) {
  {
    auto opened_task = pool->open_dedicated_stream("open SOCKS UDP dedicated stream", connect_request());
    auto opened = co_await std::move(opened_task);
    EXPECT_TRUE(opened) << opened.error().text;
    if (!(opened)) co_return;
    EXPECT_EQ(upstream.state().connections, 1u);
    EXPECT_EQ(pool->live_connections(), 0u);  // never entered into the pool
    EXPECT_GT(pool->health().snapshot().rtt_ms, 0.0);
  }
  // The stream was the connection's only holder: it closes with it.
  co_await wait_for([&] { return !upstream.state().sessions[0].is_alive(); });
  EXPECT_FALSE(upstream.state().sessions[0].is_alive());
  auto again_task = pool->open_dedicated_stream("open SOCKS UDP dedicated stream", connect_request());
  auto again = co_await std::move(again_task);
  EXPECT_TRUE(again);
  if (!(again)) co_return;
  EXPECT_EQ(upstream.state().connections, 2u);
}

TEST(UpstreamPool, DedicatedStreamsDialAConnectionEach) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  run_scenario(
      io, dedicated_stream_owns_its_connection(upstream, dialing_pool(io, config_with({{"a", upstream.address()}}))));
}

asio::awaitable<void> pruning_scenario(TestUpstream& upstream, std::shared_ptr<UpstreamPool> pool,
                                       base::ManualClock& clock) {
  auto open_and_drop = [](std::shared_ptr<UpstreamPool> p) -> asio::awaitable<bool> {
    auto task = p->open_pooled_stream("tun: open stream", connect_request());
    auto opened = co_await std::move(task);
    co_return opened.ok();
  };
  auto first_task = open_and_drop(pool);
  const bool first = co_await std::move(first_task);
  EXPECT_TRUE(first);
  clock.advance(89s);
  auto second_task = open_and_drop(pool);
  const bool second = co_await std::move(second_task);
  EXPECT_TRUE(second);
  EXPECT_EQ(upstream.state().connections, 1u);  // reused, and its idle time starts again
  clock.advance(89s);
  auto third_task = open_and_drop(pool);
  const bool third = co_await std::move(third_task);
  EXPECT_TRUE(third);
  EXPECT_EQ(upstream.state().connections, 1u);
  clock.advance(91s);  // idle past pool_idle_timeout_secs
  auto fourth_task = open_and_drop(pool);
  const bool fourth = co_await std::move(fourth_task);
  EXPECT_TRUE(fourth);
  EXPECT_EQ(upstream.state().connections, 2u);
  EXPECT_EQ(pool->live_connections(), 1u);
  // The pruned connection had no other holder: it is closed.
  co_await wait_for([&] { return !upstream.state().sessions[0].is_alive(); });
  EXPECT_FALSE(upstream.state().sessions[0].is_alive());
  EXPECT_TRUE(upstream.state().sessions[1].is_alive());
}

TEST(UpstreamPool, IdleConnectionsArePruned) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  base::ManualClock clock;
  auto config = config_with({{"a", upstream.address()}});
  auto dialer = std::make_shared<UpstreamDialer>(config->upstreams.front(), config, no_lookup(), io.get_executor(),
                                                 loopback_connector(), DialTimings{}, clock);
  auto pool = std::make_shared<UpstreamPool>(
      config->upstreams.front(), config, [dialer] { return dialer->dial(); }, clock);
  run_scenario(io, pruning_scenario(upstream, pool, clock));
}

asio::awaitable<void> rotation_scenario(TestUpstream& upstream, std::shared_ptr<UpstreamPool> pool,
                                        base::ManualClock& clock) {
  std::vector<TunnelStream> held;
  auto first_task = pool->open_pooled_stream("tun: open stream", connect_request());
  auto first = co_await std::move(first_task);
  EXPECT_TRUE(first);
  if (!first) co_return;
  auto lease = std::static_pointer_cast<StreamLease>(first->hold);
  EXPECT_EQ(lease->connection()->retire_after, std::optional<std::chrono::seconds>(30s));
  lease.reset();
  held.push_back(std::move(first).value());
  clock.advance(31s);  // older than its maximum age, though busy and not idle
  auto second_task = pool->open_pooled_stream("tun: open stream", connect_request());
  auto second = co_await std::move(second_task);
  EXPECT_TRUE(second);
  EXPECT_EQ(upstream.state().connections, 2u);
  // The retired connection still carries the stream that was on it.
  co_await wait_for([&] { return upstream.state().streams == 2; });
  EXPECT_TRUE(std::static_pointer_cast<StreamLease>(held.front().hold)->connection()->alive());
}

TEST(UpstreamPool, ConnectionsOlderThanTheirRotationAgeAreNotOfferedAgain) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  base::ManualClock clock;
  auto config = config_with({{"a", upstream.address()}});
  config->session_rotation_secs = 20;
  auto dialer = std::make_shared<UpstreamDialer>(config->upstreams.front(), config, no_lookup(), io.get_executor(),
                                                 loopback_connector(), DialTimings{}, clock);
  auto pool = std::make_shared<UpstreamPool>(
      config->upstreams.front(), config, [dialer] { return dialer->dial(); }, clock);
  run_scenario(io, rotation_scenario(upstream, pool, clock));
}

// A connection to the upstream whose stream ids start two before the last
// one; no capability exchange.
asio::awaitable<DialResult> near_last_id_dial(base::SocketAddress server, int* dials) {
  ++*dials;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(server.ip, server.port), use_tuple);
  if (ec) co_return base::fail(ec.message());
  cloak::MuxOptions options;
  options.first_stream_id = 0xFFFFFFFD;
  options.stream_limit = 8;
  auto mux = cloak::start_mux(client_stream(std::move(socket)), options);
  co_return std::make_shared<PooledConnection>(std::move(mux), cloak::Caps{}, base::system_clock().now(), std::nullopt);
}

asio::awaitable<void> exhausted_ids_scenario(TestUpstream& upstream, std::shared_ptr<ClientConfig> config) {
  int dials = 0;
  const base::SocketAddress server = upstream.address();
  UpstreamPool pool(config->upstreams.front(), config, [server, &dials] { return near_last_id_dial(server, &dials); });
  std::vector<TunnelStream> held;
  for (int i = 0; i < 4; ++i) {
    auto task = pool.open_pooled_stream("open SOCKS TCP stream", connect_request());
    auto opened = co_await std::move(task);
    EXPECT_TRUE(opened) << opened.error().text;
    if (!opened) co_return;
    held.push_back(std::move(opened).value());
  }
  // Two streams per connection: the one that took the last id is not offered again.
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(held[0].stream.id(), 0xFFFFFFFDu);
  EXPECT_EQ(held[1].stream.id(), 0xFFFFFFFFu);
  EXPECT_EQ(held[2].stream.id(), 0xFFFFFFFDu);
  EXPECT_EQ(pool.health().snapshot().consecutive_failures, 0u);
  EXPECT_EQ(pool.live_connections(), 0u);
  // The retired connection still carries its streams.
  auto first = std::static_pointer_cast<StreamLease>(held[0].hold)->connection();
  EXPECT_TRUE(first->mux.is_alive());
  co_await wait_for([&] { return upstream.state().streams == 4; });
  EXPECT_EQ(upstream.state().streams, 4u);
}

TEST(UpstreamPool, ConnectionOutOfStreamIdsIsRetiredWithoutAFailure) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io, UpstreamBehaviour{.send_caps = false});
  auto config = config_with({{"a", upstream.address()}});
  testing::internal::CaptureStderr();
  run_scenario(io, exhausted_ids_scenario(upstream, config));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("circuit breaker"), std::string::npos) << err;
}

asio::awaitable<void> warm_up_scenario(std::shared_ptr<PoolMap> pools, std::size_t expected) {
  auto added_task = run_warm_up(pools);
  auto added = co_await std::move(added_task);
  EXPECT_EQ(added, expected);
}

TEST(WarmUp, DialsPoolMinSizePerPoolAndPrintsTheSummary) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}, {"b", refused_address(io)}, {"c", upstream.address()}});
  config->pool_min_size = 2;
  std::vector<std::shared_ptr<UpstreamPool>> pools;
  for (const auto& u : config->upstreams) {
    auto dialer = std::make_shared<UpstreamDialer>(u, config, no_lookup(), io.get_executor(), loopback_connector());
    pools.push_back(std::make_shared<UpstreamPool>(u, config, [dialer] { return dialer->dial(); }));
  }
  auto map = std::make_shared<PoolMap>(config, pools);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_scenario(io, warm_up_scenario(map, 4));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "vorn-client warm pool: 4 pre-handshaked VeilShroud connection(s) across 3 upstream(s)\n");
  EXPECT_NE(err.find("upstream `b`: pool warmup skipped (will retry on demand): "), std::string::npos) << err;
  EXPECT_EQ(map->warm_connections("a"), 2u);
  EXPECT_EQ(map->warm_connections("b"), 0u);
  EXPECT_EQ(map->warm_connections("c"), 2u);
  // Warm-up dials leave the health records alone.
  EXPECT_EQ(map->find("b")->health().snapshot().consecutive_failures, 0u);
}

asio::awaitable<void> short_warm_up(std::shared_ptr<PoolMap> pools) {
  auto task = run_warm_up(pools, 100ms);
  auto added = co_await std::move(task);
  EXPECT_EQ(added, 0u);
}

TEST(WarmUp, GivesUpOnAPoolAfterItsLimit) {
  asio::io_context& io = test_context();
  TestUpstream mute(io, UpstreamBehaviour{.send_caps = false});
  auto config = config_with({{"a", mute.address()}});
  DialTimings slow;
  slow.deadline = 5s;
  auto dialer = std::make_shared<UpstreamDialer>(config->upstreams.front(), config, no_lookup(), io.get_executor(),
                                                 loopback_connector(), slow);
  auto pool = std::make_shared<UpstreamPool>(config->upstreams.front(), config, [dialer] { return dialer->dial(); });
  auto map = std::make_shared<PoolMap>(config, std::vector<std::shared_ptr<UpstreamPool>>{pool});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_scenario(io, short_warm_up(map));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "vorn-client warm pool: 0 pre-handshaked VeilShroud connection(s) across 1 upstream(s)\n");
  EXPECT_NE(err.find("upstream `a`: pool warm-up timed out after 8 s; will retry on demand\n"), std::string::npos)
      << err;
}

// A dial that fails with its own deadline text just as the warm-up's limit
// passes. It holds the thread until then, so its result is ready before the
// limit's timer has been seen.
asio::awaitable<DialResult> dial_failing_at(std::chrono::steady_clock::time_point when) {
  std::this_thread::sleep_until(when);
  co_return base::fail(deadline_exceeded_text("a"));
}

TEST(WarmUp, ADialEndingWithTheLimitGetsTheWarmUpsOwnLine) {
  asio::io_context& io = test_context();
  auto config = config_with({{"a", refused_address(io)}});
  const auto when = std::chrono::steady_clock::now() + 150ms;
  auto pool =
      std::make_shared<UpstreamPool>(config->upstreams.front(), config, [when] { return dial_failing_at(when); });
  auto map = std::make_shared<PoolMap>(config, std::vector<std::shared_ptr<UpstreamPool>>{pool});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_scenario(io, short_warm_up(map));
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "upstream `a`: pool warm-up timed out after 8 s; will retry on demand\n");
}

TEST(WarmUp, PoolMinSizeZeroDialsNothing) {
  asio::io_context& io = test_context();
  auto config = config_with({{"a", refused_address(io)}});
  config->pool_min_size = 0;
  auto map = PoolMap::build(config, io.get_executor(), no_lookup());
  testing::internal::CaptureStdout();
  run_scenario(io, warm_up_scenario(map, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "vorn-client warm pool: 0 pre-handshaked VeilShroud connection(s) across 1 upstream(s)\n");
}

}  // namespace
}  // namespace vorn::client
