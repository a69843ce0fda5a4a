// Flows through the whole tunnel path: the running client with its pool,
// the reference server in standard mode on loopback, and origin servers on
// loopback behind it. curl speaks SOCKS5 and HTTP to the client.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "tunnel_rig.hpp"

namespace vorn::test {
namespace {

class TunnelPath : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new Rig();
    ASSERT_NE(rig_->proxy_port, 0);
    origin_ = new Origin();
  }
  static void TearDownTestSuite() {
    delete origin_;
    delete rig_;
  }

  static std::string proxy() { return rig_->proxy(); }
  static std::string url(std::size_t n, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(origin_->port()) + "/" + std::to_string(n);
  }

  static inline Rig* rig_ = nullptr;
  static inline Origin* origin_ = nullptr;
};

TEST_F(TunnelPath, WarmUpReportsOneConnection) {
  EXPECT_EQ(rig_->warm_line, "vorn-client warm pool: 1 pre-handshaked VeilShroud connection(s) across 1 upstream(s)");
}

TEST_F(TunnelPath, StatusCountsTheWarmConnection) {
  const std::string status = rig_->status_json();
  EXPECT_NE(status.find("\"warm_connections\":1"), std::string::npos) << status;
  // Warm-up dials leave the health record alone: no round-trip sample yet.
  EXPECT_NE(status.find("\"last_error\":null"), std::string::npos) << status;
}

TEST_F(TunnelPath, CurlThroughSocksAndHttpGetsEveryByte) {
  const std::size_t big = 100 * 1024 * 1024 + 3;
  EXPECT_TRUE(fetch(rig_->dir, {"--socks5", proxy(), url(big)}) == body_of(big)) << "SOCKS5, address, 100 MB";
  const std::size_t n = 3 * 1024 * 1024 + 17;
  const std::string want = body_of(n);
  EXPECT_TRUE(fetch(rig_->dir, {"--socks5-hostname", proxy(), url(n, "localhost")}) == want)
      << "SOCKS5, name resolved by the server";
  EXPECT_TRUE(fetch(rig_->dir, {"--proxy", "http://" + proxy(), url(n)}) == want) << "HTTP proxy, plain";
  EXPECT_TRUE(fetch(rig_->dir, {"--proxy", "http://" + proxy(), "--proxytunnel", url(n)}) == want) << "HTTP CONNECT";
}

TEST_F(TunnelPath, ConcurrentFlowsShareThePool) {
  constexpr int kFlows = 20;  // more than one connection's 8 streams
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> broken;
  for (int i = 0; i < kFlows; ++i) {
    threads.emplace_back([&, i] {
      const std::size_t n = 200000 + static_cast<std::size_t>(i) * 1001;
      const std::string got = fetch(rig_->dir, {"--socks5", proxy(), url(n)});
      if (got == body_of(n)) return;
      std::lock_guard lock(mu);
      broken.push_back("flow " + std::to_string(i) + ": " +
                       (got.size() < 40 ? got : std::to_string(got.size()) + " bytes"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(broken.empty()) << testing::PrintToString(broken);
}

// A name the split-DNS resolver answers with a fake address reaches its
// origin through the tunnel under its name, which the server resolves.
TEST(TunnelDns, FakeAddressFromTheResolverTunnelsByName) {
  Rig rig("", "[dns]\nlisten = \"127.0.0.1:0\"\n");
  ASSERT_NE(rig.dns_port, 0);
  ChildProcess dig({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(rig.dns_port), "+short", "+time=2", "+tries=1",
                    "localhost", "A"});
  const auto fake = dig.out_line();
  ASSERT_TRUE(fake && fake->rfind("198.18.", 0) == 0) << fake.value_or("<none>");
  Origin origin;
  const std::string url = "http://" + *fake + ":" + std::to_string(origin.port()) + "/4000";
  EXPECT_TRUE(fetch(rig.dir, {"--socks5", rig.proxy(), url}) == body_of(4000));
  EXPECT_TRUE(fetch(rig.dir, {"--proxy", "http://" + rig.proxy(), url}) == body_of(4000));
}

// A server that promises to confirm CONNECTs and never does: the HTTP
// CONNECT waits its 10 s and fails without an HTTP response.
TEST(TunnelFaults, UnconfirmedHttpConnectFailsAfterTenSeconds) {
  Rig rig("advertise_connect_confirmation = true\n[faults]\nnever_confirm_connect = true\n");
  ASSERT_NE(rig.proxy_port, 0);
  Origin origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/5";
  EXPECT_EQ(fetch(rig.dir, {"--proxy", "http://" + rig.proxy(), "--proxytunnel", url}).rfind("<curl exit ", 0), 0u);
  EXPECT_EQ(rig.client_line("client conn ended: "),
            "client conn ended: open stream failed: open HTTP CONNECT stream: tunnel(edge) did not confirm upstream "
            "connect within 10s");
}

// Every dial fails once the server refuses the client: the third failure
// opens the breaker, which the status then reports.
TEST(TunnelFaults, RefusedDialsTripTheBreaker) {
  Rig rig("[faults]\nrefuse_auth = true\n");
  ASSERT_NE(rig.proxy_port, 0);
  EXPECT_EQ(rig.warm_line, "vorn-client warm pool: 0 pre-handshaked VeilShroud connection(s) across 1 upstream(s)");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(fetch(rig.dir, {"--socks5", rig.proxy(), "http://127.0.0.1:9/"}).rfind("<curl exit ", 0), 0u);
  EXPECT_EQ(rig.client_line("upstream health: "),
            "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s");
  const std::string status = rig.status_json();
  EXPECT_NE(status.find("\"last_error\":\"circuit breaker open\""), std::string::npos) << status;
}

// CONNECTs to a port nobody listens on: the server resets each stream and
// its connection lives on. That is no failure of the upstream: the breaker
// stays closed and the next CONNECT goes through the same upstream.
TEST(TunnelFaults, UnreachableTargetsLeaveTheBreakerClosed) {
  Rig rig;
  ASSERT_NE(rig.proxy_port, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fetch(rig.dir, {"--proxy", "http://" + rig.proxy(), "--proxytunnel", "http://127.0.0.1:9/"})
                  .rfind("<curl exit ", 0),
              0u);
  }
  EXPECT_EQ(rig.client_line("client conn ended: "),
            "client conn ended: open stream failed: open HTTP CONNECT stream: tunnel(edge) closed during HTTP CONNECT "
            "setup");
  const std::string status = rig.status_json();
  EXPECT_EQ(status.find("circuit breaker open"), std::string::npos) << status;
  Origin origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/7";
  EXPECT_EQ(fetch(rig.dir, {"--proxy", "http://" + rig.proxy(), "--proxytunnel", url}), body_of(7));
}

// SIGTERM while a client holds a connection ends the server cleanly.
TEST(TunnelFaults, ServerStopsCleanlyWithLiveConnections) {
  Rig rig;
  ASSERT_EQ(rig.warm_line, "vorn-client warm pool: 1 pre-handshaked VeilShroud connection(s) across 1 upstream(s)");
  ::kill(rig.server->pid(), SIGTERM);
  EXPECT_EQ(rig.server->wait_exit(), 0);
}

}  // namespace
}  // namespace vorn::test
