// open_with_fallback and open_dedicated_with_fallback through the pool map:
// which upstreams are tried, the route-log lines and the error texts, with
// pools whose dials fail with known texts or reach an in-process upstream.
#include <gtest/gtest.h>

#include "client/upstream/pool_map.hpp"
#include "cloak/mux_failure.hpp"
#include "pool_fixture.hpp"

namespace vorn::client {
namespace {

using namespace test;
using namespace std::chrono_literals;

asio::awaitable<DialResult> fail_with(base::Failure failure) { co_return base::fail(std::move(failure)); }

struct Upstreams {
  asio::io_context& io = test_context();
  TestUpstream working{io};
  std::shared_ptr<ClientConfig> config;
  std::shared_ptr<PoolMap> map;

  // `down` lists the upstreams whose every dial fails with "<id> down"; `gone`
  // those whose new connections end before their capability exchange.
  Upstreams(std::vector<std::string> ids, std::vector<std::string> down, std::optional<std::string> fallback,
            std::vector<std::string> gone = {}) {
    std::vector<std::pair<std::string, base::SocketAddress>> list;
    for (const auto& id : ids) list.emplace_back(id, working.address());
    config = config_with(list);
    config->fallback_upstream = fallback;
    std::vector<std::shared_ptr<UpstreamPool>> pools;
    for (const auto& u : config->upstreams) {
      UpstreamPool::DialFunction dial;
      if (std::find(down.begin(), down.end(), u.id) != down.end()) {
        dial = [failure = base::Failure(u.id + " down")] { return fail_with(failure); };
      } else if (std::find(gone.begin(), gone.end(), u.id) != gone.end()) {
        dial = [] { return fail_with(cloak::mux_failure(cloak::MuxError::closed())); };
      } else {
        auto dialer = std::make_shared<UpstreamDialer>(u, config, no_lookup(), io.get_executor(), loopback_connector());
        dial = [dialer] { return dialer->dial(); };
      }
      pools.push_back(
          std::make_shared<UpstreamPool>(u, config, dial, base::system_clock(), PoolTimings{20ms, 1ms, 1ms}));
    }
    map = std::make_shared<PoolMap>(config, pools);
  }
  void degrade(const std::string& id) {
    for (int i = 0; i < 3; ++i) map->find(id)->health().record_failure();
  }
};

struct Opened {
  std::string error;
  base::FailureKind kind = base::FailureKind::Other;
  std::string upstream;
};

asio::awaitable<void> open_into(std::shared_ptr<PoolMap> map, bool dedicated, std::string id, Opened* out) {
  auto request = cloak::VflowRequest::make(cloak::VflowCommand::UdpAssociate, base::Destination::ipv4({}), 0);
  std::string label = "L";
  auto task =
      dedicated ? map->open_dedicated_with_fallback(label, id, request) : map->open_with_fallback(label, id, request);
  auto result = co_await std::move(task);
  if (result) {
    out->upstream = result->upstream_id;
  } else {
    out->kind = result.error().kind;
    out->error = std::move(result).error().text;
  }
}

struct Case {
  const char* name;
  std::vector<std::string> down;
  std::optional<std::string> fallback;
  bool degrade_a;
  bool dedicated;
  std::string ask;
  std::string expect_upstream;  // empty: expect the error
  std::string expect_error;
  std::vector<std::string> expect_lines;
  std::vector<std::string> forbid_lines;
};

const std::string kEa = "L: acquire upstream: a down";
const std::string kEb = "L: acquire upstream: b down";
const std::string kDa = "L: acquire dedicated upstream: a down";
const std::string kDb = "L: acquire dedicated upstream: b down";

TEST(OpenWithFallback, TriesAtMostTwoUpstreamsWithTheirLinesAndTexts) {
  const Case cases[] = {
      {"no fallback", {"a"}, std::nullopt, false, false, "a", "", "L: tunnel(a) failed: " + kEa, {}, {"warn: L"}},
      {"fallback is itself", {"a"}, "a", false, false, "a", "", "L: tunnel(a) failed: " + kEa, {}, {"warn: L"}},
      {"fallback rescues",
       {"a"},
       "b",
       false,
       false,
       "a",
       "b",
       "",
       {"warn: L: tunnel(a) failed (" + kEa + "); trying fallback tunnel(b)"},
       {}},
      {"both fail",
       {"a", "b"},
       "b",
       false,
       false,
       "a",
       "",
       "L: tunnel(a) failed: " + kEa + "; fallback tunnel(b) failed: " + kEb,
       {},
       {}},
      {"degraded goes to fallback",
       {},
       "b",
       true,
       false,
       "a",
       "b",
       "",
       {"warn: L: tunnel(a) degraded; opening on fallback tunnel(b)"},
       {}},
      {"degraded fallback fails, original probed",
       {"b"},
       "b",
       true,
       false,
       "a",
       "a",
       "",
       {"warn: L: fallback tunnel(b) failed (" + kEb + "); probing original tunnel(a) once"},
       {}},
      {"degraded, both fail",
       {"a", "b"},
       "b",
       true,
       false,
       "a",
       "",
       "L: fallback tunnel(b) failed: " + kEb + "; original tunnel(a) failed: " + kEa,
       {},
       {}},
      {"degraded without fallback stays", {}, std::nullopt, true, false, "a", "a", "", {}, {"degraded"}},
      {"no pool", {}, "b", false, false, "x", "", "L: no pool for upstream `x`", {}, {}},
      {"dedicated alone", {"a"}, std::nullopt, false, true, "a", "", "L: dedicated tunnel(a) failed: " + kDa, {}, {}},
      {"dedicated both fail",
       {"a", "b"},
       "b",
       false,
       true,
       "a",
       "",
       "L: dedicated tunnel(a) failed: " + kDa + "; fallback tunnel(b) failed: " + kDb,
       {"warn: L: dedicated tunnel(a) failed (" + kDa + "); trying fallback tunnel(b)"},
       {}},
      {"dedicated degraded, both fail",
       {"a", "b"},
       "b",
       true,
       true,
       "a",
       "",
       "L: dedicated fallback tunnel(b) failed: " + kDb + "; original tunnel(a) failed: " + kDa,
       {"warn: L: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)",
        "warn: L: dedicated fallback tunnel(b) failed (" + kDb + "); probing original tunnel(a) once"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstreams u({"a", "b"}, c.down, c.fallback);
    if (c.degrade_a) {
      testing::internal::CaptureStderr();
      u.degrade("a");
      testing::internal::GetCapturedStderr();
    }
    Opened out;
    testing::internal::CaptureStderr();
    run_scenario(u.io, open_into(u.map, c.dedicated, c.ask, &out));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.upstream, c.expect_upstream);
    EXPECT_EQ(out.error, c.expect_error);
    for (const auto& line : c.expect_lines) EXPECT_NE(err.find(line + "\n"), std::string::npos) << line << "\n" << err;
    for (const auto& line : c.forbid_lines) EXPECT_EQ(err.find(line), std::string::npos) << line << "\n" << err;
  }
}

// A failure whose connection ended keeps that kind in the texts the fallback
// builds around it, whichever of the two opens it came from.
TEST(OpenWithFallback, AFailureKeepsItsKindInTheJoinedTexts) {
  struct KindCase {
    const char* name;
    std::vector<std::string> down;
    std::vector<std::string> gone;
    std::optional<std::string> fallback;
    bool degrade_a;
    base::FailureKind kind;
  };
  const KindCase cases[] = {
      {"alone", {}, {"a"}, std::nullopt, false, base::FailureKind::DispatcherClosed},
      {"first of two", {"b"}, {"a"}, "b", false, base::FailureKind::DispatcherClosed},
      {"second of two", {"a"}, {"b"}, "b", false, base::FailureKind::DispatcherClosed},
      {"fallback first, original second", {"b"}, {"a"}, "b", true, base::FailureKind::DispatcherClosed},
      {"neither", {"a", "b"}, {}, "b", false, base::FailureKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstreams u({"a", "b"}, c.down, c.fallback, c.gone);
    Opened out;
    testing::internal::CaptureStderr();
    if (c.degrade_a) u.degrade("a");
    run_scenario(u.io, open_into(u.map, false, "a", &out));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.error, "");
    EXPECT_EQ(out.kind, c.kind) << out.error;
  }
}

TEST(PoolMap, AnswersHealthAndStatusPerUpstream) {
  Upstreams u({"a", "b"}, {}, std::nullopt);
  EXPECT_TRUE(u.map->has_pool("a"));
  EXPECT_FALSE(u.map->has_pool("zz"));
  EXPECT_EQ(u.map->health_for("zz"), nullptr);
  EXPECT_EQ(u.map->try_last_error("a"), std::nullopt);
  testing::internal::CaptureStderr();
  u.degrade("a");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(u.map->health_for("a"), &u.map->find("a")->health());
  EXPECT_EQ(u.map->try_last_error("a"), "circuit breaker open");
  EXPECT_EQ(u.map->warm_connections("a"), 0u);
  EXPECT_EQ(u.map->warm_connections("zz"), 0u);
}

}  // namespace
}  // namespace vorn::client
