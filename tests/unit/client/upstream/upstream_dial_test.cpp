// Dialing over real loopback sockets: connection rounds with refused,
// silent and working addresses, the fresh-DNS round, the deadlines, the
// heartbeat of a pooled connection, and the rotation age.
#include <gtest/gtest.h>

#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/upstream/connection_round.hpp"
#include "client/upstream/upstream_dialer.hpp"
#include "pool_fixture.hpp"

namespace vorn::client {
namespace {

using base::use_tuple;
using namespace test;
using namespace std::chrono_literals;

// Accepts TCP connections and never says a word.
struct SilentServer {
  explicit SilentServer(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  base::SocketAddress address() const {
    return {acceptor.local_endpoint().address(), acceptor.local_endpoint().port()};
  }
  asio::ip::tcp::acceptor acceptor;  // the backlog takes the connections
};

struct DialOutcome {
  std::string error;
  std::shared_ptr<PooledConnection> connection;
};

asio::awaitable<void> dial_into(std::shared_ptr<UpstreamDialer> dialer, DialOutcome* out) {
  auto task = dialer->dial();
  auto result = co_await std::move(task);
  if (result) out->connection = std::move(result).value();
  else out->error = std::move(result).error().text;
}

DialOutcome dial_once(asio::io_context& io, std::shared_ptr<UpstreamDialer> dialer) {
  DialOutcome out;
  run_scenario(io, dial_into(std::move(dialer), &out));
  return out;
}

std::shared_ptr<UpstreamDialer> make_dialer(asio::io_context& io, const UpstreamConfig& upstream,
                                            std::shared_ptr<ClientConfig> config,
                                            ParamsConnector connect = loopback_connector(), DialTimings timings = {}) {
  return std::make_shared<UpstreamDialer>(upstream, config, no_lookup(), io.get_executor(), std::move(connect),
                                          timings);
}

TEST(Dial, RefusedFirstAddressThenWorkingSecond) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  UpstreamConfig u = config->upstreams.front();
  const auto refused = refused_address(io);
  u.pinned_addresses = {refused, upstream.address()};
  const auto before = base::transport_counters().get(base::Counter::reconnect_attempts);
  testing::internal::CaptureStderr();
  auto out = dial_once(io, make_dialer(io, u, config));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.connection) << out.error;
  EXPECT_NE(err.find("upstream `a`: resolved connected to " + upstream.address().to_string() + "\n"), std::string::npos)
      << err;
  EXPECT_EQ(out.connection->caps.max_streams, 64);
  EXPECT_EQ(out.connection->caps.flags, 1u);
  EXPECT_FALSE(out.connection->retire_after);
  EXPECT_EQ(base::transport_counters().get(base::Counter::reconnect_attempts), before + 1);
}

// An attempt that never finishes on its own; records that it was stopped.
asio::awaitable<base::Result<cloak::TunnelTransport, std::string>> hang(std::shared_ptr<bool> stopped) {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await forever.async_wait(use_tuple);
  *stopped = ec == asio::error::operation_aborted;
  co_return base::fail(std::string("hung attempt ended"));
}

TEST(Dial, FirstSuccessStopsTheAttemptStillRunning) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  UpstreamConfig u = config->upstreams.front();
  const auto unreachable = refused_address(io);
  u.pinned_addresses = {unreachable, upstream.address()};
  auto stopped = std::make_shared<bool>(false);
  ParamsConnector connect = [unreachable, stopped](cloak::TransportParams p) {
    if (p.server.port() == unreachable.port) return hang(stopped);
    return loopback_transport(std::move(p));
  };
  // No limit of its own would ever stop the first attempt.
  DialTimings timings;
  timings.deadline = std::chrono::hours(1);
  timings.round.attempt_limit = std::chrono::hours(1);
  testing::internal::CaptureStderr();
  auto out = dial_once(io, make_dialer(io, u, config, connect, timings));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.connection) << out.error;
  EXPECT_TRUE(*stopped);
  EXPECT_NE(err.find("upstream `a`: resolved connected to " + upstream.address().to_string()), std::string::npos);
}

TEST(Dial, RealityDialsAreCountedByOutcome) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}, {"r", refused_address(io)}});
  for (auto& u : config->upstreams) {
    u.mode = "reality";
    u.masquerade_domain = "www.example.test";
    u.reality_public_key = std::string(64, '7');
  }
  auto& counters = base::transport_counters();
  const auto ok = counters.get(base::Counter::reality_handshakes_ok);
  const auto failed = counters.get(base::Counter::reality_handshakes_failed);
  testing::internal::CaptureStderr();
  auto good = dial_once(io, make_dialer(io, config->upstreams[0], config));
  auto bad = dial_once(io, make_dialer(io, config->upstreams[1], config));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(good.connection) << good.error;
  EXPECT_FALSE(bad.connection);
  EXPECT_EQ(counters.get(base::Counter::reality_handshakes_ok), ok + 1);
  EXPECT_EQ(counters.get(base::Counter::reality_handshakes_failed), failed + 1);
}

asio::awaitable<base::Result<cloak::TunnelTransport, std::string>> fail_transport(std::string text) {
  co_return base::fail(std::move(text));
}

// A fresh lookup of an IP-literal server finds nothing new: the dial's error
// still tells why the pinned address failed.
TEST(Dial, FreshLookupWithNothingNewKeepsTheFirstRoundsCause) {
  struct Case {
    const char* name;
    std::string connector_error;  // empty: the real refused socket
  };
  const Case cases[] = {
      {"refused", ""},
      {"untrusted certificate", "TLS: certificate verification failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    asio::io_context& io = test_context();
    const auto refused = refused_address(io);
    auto config = config_with({{"a", refused}});
    ParamsConnector connect = loopback_connector();
    if (!c.connector_error.empty()) {
      connect = [text = c.connector_error](cloak::TransportParams) { return fail_transport(text); };
    }
    std::string cause = c.connector_error;
    if (cause.empty()) {
      asio::ip::tcp::socket probe(io);
      asio::error_code ec;
      probe.connect(asio::ip::tcp::endpoint(refused.ip, refused.port), ec);
      cause = cloak::TransportError::io(cloak::IoError::from(ec)).message();
    }
    testing::internal::CaptureStderr();
    auto out = dial_once(io, make_dialer(io, config->upstreams.front(), config, connect));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.error, "upstream `a`: fresh DNS produced no new addresses (first round: " + refused.to_string() +
                             ": " + cause + ")")
        << c.name;
    EXPECT_NE(err.find("upstream `a`: all 1 pinned IP(s) failed \u2014 performing fresh DNS lookup\n"),
              std::string::npos)
        << err;
  }
}

TEST(Dial, FreshLookupConnectsToANewAddress) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  UpstreamConfig u = config->upstreams.front();
  u.pinned_addresses = {refused_address(io), refused_address(io)};
  testing::internal::CaptureStderr();
  auto out = dial_once(io, make_dialer(io, u, config));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.connection) << out.error;
  EXPECT_NE(err.find("upstream `a`: all 2 pinned IP(s) failed"), std::string::npos) << err;
  EXPECT_NE(err.find("upstream `a`: fresh DNS connected to " + upstream.address().to_string()), std::string::npos);
  EXPECT_NE(err.find("upstream `a`: fresh DNS connected\n"), std::string::npos);
}

TEST(Dial, SilentServerFailsTheAttemptAfterFourSeconds) {
  asio::io_context& io = test_context();
  SilentServer silent(io);
  auto config = config_with({{"a", silent.address()}});
  config->upstreams.front().pinned_addresses.clear();  // resolved from the literal at dial time
  auto out = dial_once(io, make_dialer(io, config->upstreams.front(), config, network_connector()));
  EXPECT_EQ(out.error, silent.address().to_string() + ": timed out after 4 s");
}

TEST(Dial, ManySlowAddressesHitTheGlobalDeadline) {
  asio::io_context& io = test_context();
  std::vector<std::unique_ptr<SilentServer>> servers;
  auto config = config_with({{"a", refused_address(io)}});
  UpstreamConfig u = config->upstreams.front();
  u.pinned_addresses.clear();
  for (int i = 0; i < 6; ++i) {
    servers.push_back(std::make_unique<SilentServer>(io));
    u.pinned_addresses.push_back(servers.back()->address());
  }
  // Scaled down: the attempts would end at 40 ms × i + 400 ms; the dial may take 150 ms.
  DialTimings timings;
  timings.deadline = 150ms;
  timings.round = RoundTimings{40ms, 400ms};
  testing::internal::CaptureStderr();
  auto out = dial_once(io, make_dialer(io, u, config, network_connector(), timings));
  testing::internal::GetCapturedStderr();
  // The fresh lookup is skipped once the deadline has passed: the first round's error stands.
  EXPECT_EQ(out.error, "upstream `a`: connect exceeded global 8 s deadline");
}

TEST(Dial, PeerThatNeverSendsCapsCannotHoldTheDialPastItsDeadline) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io, UpstreamBehaviour{.send_caps = false});
  auto config = config_with({{"a", upstream.address()}});
  DialTimings timings;
  timings.deadline = 300ms;
  testing::internal::CaptureStderr();
  auto out = dial_once(io, make_dialer(io, config->upstreams.front(), config, loopback_connector(), timings));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.error, "upstream `a`: connect exceeded global 8 s deadline");
}

TEST(Dial, UnreadableTrustedCertificateFailsTheDial) {
  asio::io_context& io = test_context();
  auto config = config_with({{"a", refused_address(io)}});
  config->upstreams.front().trusted_cert_der_path = "/nonexistent/vorn-test.der";
  auto out = dial_once(io, make_dialer(io, config->upstreams.front(), config));
  EXPECT_EQ(out.error, "failed to read trusted_cert_der_path `/nonexistent/vorn-test.der`: No such file or directory");
}

asio::awaitable<void> round_into(std::vector<base::SocketAddress> candidates, std::string* error) {
  auto task = run_connection_round("a", "fresh DNS", std::move(candidates), TransportConnector(),
                                   std::chrono::steady_clock::now() + 1s, RoundTimings{});
  auto result = co_await std::move(task);
  if (!result) *error = result.error();
}

TEST(ConnectionRound, EmptyCandidateListFailsAtOnce) {
  asio::io_context& io = test_context();
  std::string error;
  run_scenario(io, round_into({}, &error));
  EXPECT_EQ(error, "upstream `a`: fresh DNS produced no new addresses");
}

// Heartbeats against the in-process upstream, with short intervals.
DialTimings quick_heartbeat() {
  DialTimings timings;
  timings.heartbeat = HeartbeatTimings{40ms, 150ms};
  return timings;
}

asio::awaitable<void> pings_scenario(TestUpstream& upstream, std::shared_ptr<UpstreamDialer> dialer) {
  auto task = dialer->dial();
  auto dialed = co_await std::move(task);
  EXPECT_TRUE(dialed);
  if (!dialed) co_return;
  auto conn = std::move(dialed).value();
  auto& pings = upstream.state().pings;
  co_await wait_for([&] { return pings.size() >= 3; });
  EXPECT_GE(pings.size(), 3u);
  if (pings.size() < 3) co_return;
  EXPECT_EQ(pings[0], (cloak::HeartbeatToken{0, 0, 0, 0}));
  EXPECT_EQ(pings[1], (cloak::HeartbeatToken{0, 0, 0, 1}));
  EXPECT_EQ(pings[2], (cloak::HeartbeatToken{0, 0, 0, 2}));
  EXPECT_TRUE(conn->alive());

  // A connection with a stream on it is left alone.
  auto lease = lease_stream(conn);
  co_await pause(100ms);
  const auto seen = pings.size();
  co_await pause(300ms);
  EXPECT_EQ(pings.size(), seen);
  EXPECT_TRUE(conn->alive());
}

TEST(Heartbeat, PingsAnIdleConnectionWithABigEndianSequence) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io);
  auto config = config_with({{"a", upstream.address()}});
  testing::internal::CaptureStderr();
  run_scenario(io, pings_scenario(upstream, make_dialer(io, config->upstreams.front(), config, loopback_connector(),
                                                        quick_heartbeat())));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(heartbeat_token(0x01020304), (cloak::HeartbeatToken{1, 2, 3, 4}));
}

// Measured, a connection is pinged with a stream open too, and each ping
// lands in the quality record: a round trip, or a loss that does not retire
// a connection whose streams still run.
asio::awaitable<void> measured_scenario(std::shared_ptr<UpstreamDialer> dialer, std::shared_ptr<UpstreamQuality> q,
                                        bool answering) {
  auto task = dialer->dial();
  auto dialed = co_await std::move(task);
  EXPECT_TRUE(dialed);
  if (!dialed) co_return;
  auto conn = std::move(dialed).value();
  auto lease = lease_stream(conn);
  co_await wait_for([&] {
    auto s = q->try_summary();
    return s && s->samples >= 3;
  });
  auto s = q->try_summary().value_or(QualitySummary{});
  EXPECT_GE(s.samples, 3u);
  if (answering) {
    EXPECT_TRUE(s.rtt_ms);
    EXPECT_EQ(s.loss_pct, 0);
  } else {
    EXPECT_FALSE(s.rtt_ms);
    EXPECT_EQ(s.loss_pct, 100);
  }
  EXPECT_TRUE(conn->alive());
}

TEST(Heartbeat, MeasuredConnectionsArePingedWithStreamsOpenAndRecordEachPing) {
  for (bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "answering" : "silent");
    asio::io_context& io = test_context();
    TestUpstream upstream(io, UpstreamBehaviour{.answer_pings = answering});
    auto config = config_with({{"a", upstream.address()}});
    auto quality = std::make_shared<UpstreamQuality>();
    auto dialer = make_dialer(io, config->upstreams.front(), config, loopback_connector(), quick_heartbeat());
    dialer->measure_into(quality, 20ms);
    testing::internal::CaptureStderr();
    run_scenario(io, measured_scenario(dialer, quality, answering));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("heartbeat timed out"), std::string::npos) << err;
  }
}

asio::awaitable<void> retire_scenario(std::shared_ptr<UpstreamDialer> dialer) {
  auto task = dialer->dial();
  auto dialed = co_await std::move(task);
  EXPECT_TRUE(dialed);
  if (!dialed) co_return;
  auto conn = std::move(dialed).value();
  co_await wait_for([&] { return !conn->alive(); });
  EXPECT_FALSE(conn->alive());
  EXPECT_TRUE(conn->mux.is_alive());  // retired by the heartbeat, not ended by the peer
}

TEST(Heartbeat, RetiresAnIdleConnectionWhosePeerStopsAnswering) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io, UpstreamBehaviour{.answer_pings = false});
  auto config = config_with({{"a", upstream.address()}});
  testing::internal::CaptureStderr();
  run_scenario(
      io, retire_scenario(make_dialer(io, config->upstreams.front(), config, loopback_connector(), quick_heartbeat())));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("upstream `a` heartbeat timed out; retiring pooled dispatcher\n"), std::string::npos) << err;
}

// An upstream that sends Caps, takes the client's, and closes the
// connection when the first ping arrives, without answering it.
asio::awaitable<void> close_on_first_ping(asio::ip::tcp::acceptor* acceptor) {
  auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
  if (ec) co_return;
  cloak::MuxOptions options;
  options.role = cloak::MuxRole::Server;
  auto mux = cloak::start_mux(upstream_stream(std::move(socket)), options);
  auto caps = cloak::encode_control(cloak::Caps{0, 1, 64, 0x40000, 1});
  base::Bytes caps_bytes = std::move(caps).value();
  auto sending = mux.send_control(std::move(caps_bytes));
  auto sent = co_await std::move(sending);
  if (!sent) co_return;
  auto client_caps = co_await mux.recv_control();
  if (!client_caps) co_return;
  for (;;) {
    auto message = co_await mux.recv_control();
    if (!message) co_return;
    auto frame = cloak::decode_control(*message);
    if (frame && std::holds_alternative<cloak::HeartbeatPing>(*frame)) co_return;  // the only handle goes
  }
}

asio::awaitable<void> peer_closes_scenario(std::shared_ptr<UpstreamDialer> dialer) {
  auto task = dialer->dial();
  auto dialed = co_await std::move(task);
  EXPECT_TRUE(dialed);
  if (!dialed) co_return;
  auto conn = std::move(dialed).value();
  co_await wait_for([&] { return !conn->mux.is_alive(); });
  EXPECT_FALSE(conn->alive());
  co_await pause(100ms);  // room for a line that must not come
}

TEST(Heartbeat, ConnectionEndingUnderAPingIsNotATimeOut) {
  asio::io_context& io = test_context();
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, close_on_first_ping(&acceptor), asio::detached);
  auto config = config_with({{"a", {acceptor.local_endpoint().address(), acceptor.local_endpoint().port()}}});
  DialTimings timings;
  timings.heartbeat = HeartbeatTimings{40ms, 20s};
  testing::internal::CaptureStderr();
  run_scenario(io,
               peer_closes_scenario(make_dialer(io, config->upstreams.front(), config, loopback_connector(), timings)));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("heartbeat timed out"), std::string::npos) << err;
}

asio::awaitable<void> flood_scenario(TestUpstream& upstream, std::shared_ptr<UpstreamDialer> dialer) {
  auto task = dialer->dial();
  auto dialed = co_await std::move(task);
  EXPECT_TRUE(dialed);
  if (!dialed) co_return;
  auto conn = std::move(dialed).value();
  co_await wait_for([&] { return upstream.state().behaviour.stats_after_first_pong == 0; });
  co_await pause(50ms);
  // Far more stream-0 frames than the control queue holds have arrived;
  // the dispatcher must still carry new streams.
  auto request = cloak::VflowRequest::make(cloak::VflowCommand::Connect, base::Destination::domain("a.test"), 80);
  auto encoded = cloak::encode_request(request);
  auto opening = conn->mux.open_stream(std::move(encoded).value());
  auto opened = co_await std::move(opening);
  EXPECT_TRUE(opened);
  co_await wait_for([&] { return upstream.state().streams == 1; });
  EXPECT_EQ(upstream.state().streams, 1u);
}

TEST(Heartbeat, UnsolicitedControlFramesDoNotStallTheConnection) {
  asio::io_context& io = test_context();
  TestUpstream upstream(io, UpstreamBehaviour{.stats_after_first_pong = 40});
  auto config = config_with({{"a", upstream.address()}});
  testing::internal::CaptureStderr();
  run_scenario(io, flood_scenario(upstream, make_dialer(io, config->upstreams.front(), config)));
  testing::internal::GetCapturedStderr();
}

TEST(Rotation, RetireAfterIsThreeQuartersToFiveQuartersWithAFloor) {
  struct Case {
    std::uint64_t rotation;
    double u;
    std::optional<std::chrono::seconds> expected;
  };
  const Case cases[] = {
      {0, 0.5, std::nullopt}, {20, 0.0, 30s},   {20, 0.999, 30s}, {100, 0.0, 75s},
      {100, 0.999, 124s},     {120, 0.5, 120s}, {41, 0.0, 31s},  // 41 - 10
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draw_retire_after(c.rotation, c.u), c.expected) << c.rotation << " " << c.u;
  }
}

}  // namespace
}  // namespace vorn::client
