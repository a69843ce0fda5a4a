// The pool's limits under concurrent opens against an in-process upstream:
// a burst shares the dials under way instead of dialing one each, a full
// pool's wait ends at its time limit with the pool-full error, and UDP
// associations have a budget of their own that TCP flows never wait behind.
#include <gtest/gtest.h>

#include "client/upstream/upstream_pool.hpp"
#include "pool_fixture.hpp"

namespace vorn::client {
namespace {

using namespace test;
using namespace std::chrono_literals;

cloak::VflowRequest connect_request() {
  return cloak::VflowRequest::make(cloak::VflowCommand::Connect, base::Destination::domain("example.com"), 443);
}
cloak::VflowRequest udp_request() {
  return cloak::VflowRequest::make(cloak::VflowCommand::UdpAssociate,
                                   base::Destination::ipv4(asio::ip::address_v4::any()), 0);
}

// Dials the upstream as the pool map does: the UDP lane's connections admit
// 64 streams, the others pool_max_streams_per_conn.
std::shared_ptr<UpstreamPool> pool_for(asio::io_context& io, std::shared_ptr<ClientConfig> config,
                                       PoolTimings timings = {}) {
  const UpstreamConfig& u = config->upstreams.front();
  auto dialer = std::make_shared<UpstreamDialer>(u, config, no_lookup(), io.get_executor(), loopback_connector());
  auto udp_dialer = std::make_shared<UpstreamDialer>(u, config, no_lookup(), io.get_executor(), loopback_connector());
  udp_dialer->limit_streams(UpstreamPool::kUdpAssociationsPerConn);
  return std::make_shared<UpstreamPool>(
      u, config, [dialer] { return dialer->dial(); }, base::system_clock(), timings,
      [udp_dialer] { return udp_dialer->dial(); });
}

struct Burst {
  std::size_t done = 0;
  std::vector<TunnelStream> streams;
  std::vector<std::string> failures;
};

asio::awaitable<void> open_one(std::shared_ptr<UpstreamPool> pool, cloak::VflowRequest request,
                               std::shared_ptr<Burst> burst) {
  const bool udp = request.command == cloak::VflowCommand::UdpAssociate;
  auto task = pool->open_pooled_stream(udp ? "tun-udp: open UDP_ASSOCIATE stream" : "open SOCKS TCP stream",
                                       std::move(request));
  auto opened = co_await std::move(task);
  if (opened) burst->streams.push_back(std::move(opened).value());
  else burst->failures.push_back(opened.error().text);
  ++burst->done;
}

// Starts `n` opens at once and waits (at most about 20 s) until all ended.
asio::awaitable<std::shared_ptr<Burst>> burst_of(std::shared_ptr<UpstreamPool> pool, cloak::VflowRequest request,
                                                 std::size_t n) {
  auto burst = std::make_shared<Burst>();
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) asio::co_spawn(ex, open_one(pool, request, burst), asio::detached);
  for (int i = 0; i < 4000 && burst->done < n; ++i) co_await pause(5ms);
  co_return burst;
}

asio::awaitable<void> burst_scenario(TestUpstream& upstream, std::shared_ptr<UpstreamPool> pool) {
  auto task = burst_of(pool, connect_request(), 200);
  auto burst = co_await std::move(task);
  EXPECT_EQ(burst->streams.size(), 200u) << testing::PrintToString(burst->failures);
  // 200 streams at 64 a connection: 4 connections, not one per open.
  EXPECT_EQ(upstream.state().connections, 4u);
  EXPECT_EQ(pool->live_connections(), 4u);
}

TEST(PoolLimits, ABurstOfOpensSharesTheDialsUnderWay) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  config->pool_max_size = 4;
  config->pool_max_streams_per_conn = 64;
  run_scenario(io, burst_scenario(upstream, pool_for(io, config)));
}

asio::awaitable<void> server_limit_scenario(TestUpstream& upstream, std::shared_ptr<UpstreamPool> pool) {
  auto task = burst_of(pool, connect_request(), 40);
  auto burst = co_await std::move(task);
  EXPECT_EQ(burst->streams.size(), 40u) << testing::PrintToString(burst->failures);
  for (const auto& s : burst->streams)
    EXPECT_LE(std::static_pointer_cast<StreamLease>(s.hold)->connection()->streams(), 16u);
  EXPECT_EQ(upstream.state().connections, 3u);
}

// A server that admits fewer streams a connection than configured gets no
// more than it admits; one that admits the client's whole offer (64) is
// left to the configuration (above: 200 on 4 connections of 64 and more).
TEST(PoolLimits, AServerAdmittingFewerStreamsGetsNoMore) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io, UpstreamBehaviour{.max_streams = 16});
  auto config = config_with({{"a", upstream.address()}});
  config->pool_max_streams_per_conn = 64;
  run_scenario(io, server_limit_scenario(upstream, pool_for(io, config)));
}

asio::awaitable<DialResult> refused_dial(std::shared_ptr<int> calls) {
  ++*calls;
  co_await pause(250ms);  // long enough for the whole burst to arrive meanwhile, under Wine too
  co_return base::fail(std::string("refused"));
}

asio::awaitable<void> failing_burst(std::shared_ptr<UpstreamPool> pool, std::shared_ptr<int> calls) {
  auto task = burst_of(pool, connect_request(), 200);
  auto burst = co_await std::move(task);
  EXPECT_EQ(burst->failures.size(), 200u);
  if (!burst->failures.empty()) {
    EXPECT_EQ(burst->failures.front(), "open SOCKS TCP stream: acquire upstream: refused");
  }
  // Two rounds (the acquire's retry) of at most pool_max_size dials, each
  // failure shared by every open that waited for it.
  EXPECT_LE(*calls, 8);
  EXPECT_GE(*calls, 2);
}

TEST(PoolLimits, OpensWaitingForAFailedDialShareItsFailure) {
  asio::io_context& io = test_context();
  auto config = config_with({{"a", refused_address(io)}});
  auto calls = std::make_shared<int>(0);
  auto pool = std::make_shared<UpstreamPool>(
      config->upstreams.front(), config, [calls] { return refused_dial(calls); }, base::system_clock(),
      PoolTimings{250ms, 15ms, 1ms, 8000ms});
  testing::internal::CaptureStderr();
  run_scenario(io, failing_burst(pool, calls));
  const std::string err = testing::internal::GetCapturedStderr();
  // One retry line per failed dial, not one per waiting open.
  std::size_t lines = 0;
  for (auto at = err.find("acquire failed (attempt 1/2)"); at != std::string::npos;
       at = err.find("acquire failed (attempt 1/2)", at + 1))
    ++lines;
  EXPECT_LE(lines, 4u) << err;
}

asio::awaitable<void> full_pool_scenario(std::shared_ptr<UpstreamPool> pool) {
  auto first_task = pool->open_pooled_stream("open SOCKS TCP stream", connect_request());
  auto first = co_await std::move(first_task);
  EXPECT_TRUE(first) << first.error().text;
  if (!first) co_return;
  std::optional<TunnelStream> held(std::move(first).value());
  const auto started = std::chrono::steady_clock::now();
  auto second_task = pool->open_pooled_stream("open HTTP CONNECT stream", connect_request());
  auto second = co_await std::move(second_task);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(second);
  if (second) co_return;
  EXPECT_EQ(second.error().text,
            "open HTTP CONNECT stream: acquire upstream: upstream `a`: pool full: 1 connection(s) x 1 stream(s) in "
            "use, none freed within 300 ms");
  EXPECT_GE(waited, 300ms);
  // A stream that ends within the limit is still taken up at once.
  auto third = std::make_shared<Burst>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, open_one(pool, connect_request(), third), asio::detached);
  co_await pause(50ms);
  EXPECT_EQ(third->done, 0u);
  held.reset();
  co_await wait_for([&] { return third->done == 1; });
  EXPECT_EQ(third->streams.size(), 1u) << testing::PrintToString(third->failures);
}

TEST(PoolLimits, AWaitForRoomEndsAtItsLimitWithThePoolFullError) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  config->pool_max_size = 1;
  config->pool_max_streams_per_conn = 1;
  run_scenario(io, full_pool_scenario(pool_for(io, config, PoolTimings{250ms, 15ms, 750ms, 300ms})));
}

asio::awaitable<void> udp_beside_tcp(TestUpstream& upstream, std::shared_ptr<UpstreamPool> pool) {
  // 100 live UDP associations: more than the TCP flows' 4 x 8 streams.
  auto udp_task = burst_of(pool, udp_request(), 100);
  auto udp = co_await std::move(udp_task);
  EXPECT_EQ(udp->streams.size(), 100u) << testing::PrintToString(udp->failures);
  EXPECT_EQ(pool->live_udp_connections(), 2u);  // 64 to a connection
  // TCP flows still get all of their own budget, at once.
  auto tcp_task = burst_of(pool, connect_request(), 32);
  auto tcp = co_await std::move(tcp_task);
  EXPECT_EQ(tcp->streams.size(), 32u) << testing::PrintToString(tcp->failures);
  for (const auto& s : tcp->streams)
    EXPECT_EQ(std::static_pointer_cast<StreamLease>(s.hold)->connection()->streams(), 8u);
  // And a new association finds room in its own lane.
  auto more_task = burst_of(pool, udp_request(), 1);
  auto more = co_await std::move(more_task);
  EXPECT_EQ(more->streams.size(), 1u) << testing::PrintToString(more->failures);
  EXPECT_EQ(upstream.state().connections, 6u);
}

TEST(PoolLimits, UdpAssociationsNeverTakeTheTcpFlowsStreams) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  config->pool_min_size = 0;
  run_scenario(io, udp_beside_tcp(upstream, pool_for(io, config, PoolTimings{250ms, 15ms, 750ms, 2000ms})));
}

asio::awaitable<void> udp_lane_full(std::shared_ptr<UpstreamPool> pool) {
  auto task = burst_of(pool, udp_request(), 65);
  auto udp = co_await std::move(task);
  EXPECT_EQ(udp->streams.size(), 64u);
  EXPECT_EQ(udp->failures.size(), 1u);
  if (udp->failures.size() == 1) {
    EXPECT_EQ(udp->failures.front(),
              "tun-udp: open UDP_ASSOCIATE stream: acquire upstream: upstream `a`: pool full: 1 connection(s) x 64 "
              "UDP association(s) in use, none freed within 200 ms");
  }
  auto tcp_task = burst_of(pool, connect_request(), 1);
  auto tcp = co_await std::move(tcp_task);
  EXPECT_EQ(tcp->streams.size(), 1u);
}

TEST(PoolLimits, TheUdpLaneHasACapOfItsOwn) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  config->pool_max_udp_associations = 64;
  run_scenario(io, udp_lane_full(pool_for(io, config, PoolTimings{250ms, 15ms, 750ms, 200ms})));
}

asio::awaitable<void> surplus_scenario(TestUpstream& upstream, std::shared_ptr<UpstreamPool> pool) {
  for (int i = 0; i < 3; ++i) {
    auto dialing = pool->dial();
    auto dialed = co_await std::move(dialing);
    EXPECT_TRUE(dialed);
    if (!dialed) co_return;
    pool->add_connection(std::move(dialed).value());
  }
  auto task = pool->open_pooled_stream("tun: open stream", connect_request());
  auto opened = co_await std::move(task);
  EXPECT_TRUE(opened);
  // Above pool_max_size the least recently used go, and close once unused.
  EXPECT_EQ(pool->live_connections(), 2u);
  co_await wait_for([&] { return !upstream.state().sessions[0].is_alive(); });
  EXPECT_FALSE(upstream.state().sessions[0].is_alive());
  EXPECT_TRUE(upstream.state().sessions[2].is_alive());
}

TEST(PoolLimits, ConnectionsBeyondTheLimitRetire) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  config->pool_max_size = 2;
  run_scenario(io, surplus_scenario(upstream, pool_for(io, config)));
}

}  // namespace
}  // namespace vorn::client
