// The game peer-to-peer candidate machine, one transition at a time on a
// manual clock: no reply -> suppressed or direct probing by policy, replies,
// direct fallback failures, suppression expiry, and the flow's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "client/tunmode/game_p2p_candidates.hpp"

namespace vorn::client {
namespace {

using asio::ip::make_address;
using namespace std::chrono_literals;
using Route = GameP2pCandidates::Route;
using State = CandidateState;
using Endpoint = asio::ip::udp::endpoint;

const Endpoint kPeer(make_address("203.0.113.9"), 3074);
const Endpoint kPeer2(make_address("198.51.100.4"), 50010);

struct Fixture : ::testing::Test {
  base::ManualClock clock;
  ThrottledLog throttle{clock, {}};
  std::vector<std::string> lines;

  GameP2pCandidates make(GameP2pFallbackPolicy policy) {
    GameP2pSettings s{policy, 3, 2500ms, 60s};
    return GameP2pCandidates(s, 7, 50123, clock, throttle, [this](std::string_view l) { lines.emplace_back(l); });
  }

  std::size_t count_lines(std::string_view part) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [part](const std::string& l) { return l.find(part) != l.npos; }));
  }

  // Three native packets with no reply, then the wait runs out.
  Route go_unanswered(GameP2pCandidates& t, const Endpoint& peer) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.outgoing(peer), Route::Native);
    clock.advance(2500ms);
    return t.outgoing(peer);
  }
};

using GameP2pCandidatesTest = Fixture;

TEST_F(GameP2pCandidatesTest, NoNativeReplyNeedsBothPacketsAndTime) {
  auto t = make(GameP2pFallbackPolicy::Privacy);
  // Time alone is not enough: the third packet still goes natively.
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  clock.advance(10s);
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  EXPECT_EQ(t.state(kPeer), State::New);
  EXPECT_EQ(t.outgoing(kPeer), Route::Drop);

  // Packets alone are not enough: 1 ms short of the wait.
  auto u = make(GameP2pFallbackPolicy::Privacy);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(u.outgoing(kPeer), Route::Native);
  clock.advance(2499ms);
  EXPECT_EQ(u.outgoing(kPeer), Route::Native);
  clock.advance(1ms);
  EXPECT_EQ(u.outgoing(kPeer), Route::Drop);
}

TEST_F(GameP2pCandidatesTest, NoNativeReplyByPolicy) {
  struct Case {
    GameP2pFallbackPolicy policy;
    Route route;
    State state;
    std::uint64_t suppressed;
  };
  const Case cases[] = {
      {GameP2pFallbackPolicy::Privacy, Route::Drop, State::SuppressedToForceTurn, 1},
      {GameP2pFallbackPolicy::Balanced, Route::Drop, State::SuppressedToForceTurn, 1},
      {GameP2pFallbackPolicy::LowPing, Route::OpenDirectFallback, State::NativeNoReply, 0},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto t = make(c.policy);
    EXPECT_EQ(go_unanswered(t, kPeer), c.route) << to_string(c.policy);
    EXPECT_EQ(t.state(kPeer), c.state) << to_string(c.policy);
    EXPECT_EQ(t.counters().native_no_reply, 1u);
    EXPECT_EQ(t.counters().suppressed, c.suppressed);
    EXPECT_EQ(count_lines("tun-udp: game P2P candidate transition: assoc_id=7, client_local_port=50123, "
                          "target=203.0.113.9:3074, state=NativeNoReply, native_packets=3, elapsed_ms=2500"),
              1u)
        << to_string(c.policy);
  }
}

TEST_F(GameP2pCandidatesTest, PrivacySuppressesForTheTtlThenTriesAgain) {
  auto t = make(GameP2pFallbackPolicy::Privacy);
  EXPECT_EQ(t.outgoing(kPeer2), Route::Native);  // another peer keeps its own state
  ASSERT_EQ(go_unanswered(t, kPeer), Route::Drop);
  EXPECT_EQ(count_lines("state=SuppressedToForceTurn, native_packets=3, direct_packets=0, elapsed_ms=0"), 1u);

  clock.advance(60s - 1ms);
  EXPECT_EQ(t.outgoing(kPeer), Route::Drop);
  EXPECT_EQ(t.outgoing(kPeer2), Route::Native);  // one packet before: not due yet
  clock.advance(1ms);
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  EXPECT_EQ(t.state(kPeer), State::New);

  // A fresh round: the packet count and the wait start over.
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  clock.advance(2500ms);
  EXPECT_EQ(t.outgoing(kPeer), Route::Drop);
  EXPECT_EQ(t.counters().native_no_reply, 2u);
  EXPECT_EQ(t.counters().suppressed, 2u);
}

TEST_F(GameP2pCandidatesTest, SuppressedDropsAreThrottledAndCounted) {
  auto t = make(GameP2pFallbackPolicy::Balanced);
  ASSERT_EQ(go_unanswered(t, kPeer), Route::Drop);
  clock.advance(1s);
  EXPECT_EQ(t.outgoing(kPeer), Route::Drop);
  clock.advance(10s);
  EXPECT_EQ(t.outgoing(kPeer), Route::Drop);
  const std::string prefix =
      "tun-udp: game P2P candidate suppressed to force TURN: assoc_id=7, client_local_port=50123, "
      "target=203.0.113.9:3074, ";
  EXPECT_EQ(count_lines("suppressed to force TURN"), 2u);
  EXPECT_EQ(count_lines(prefix + "packets=1, elapsed_ms=0"), 1u);
  EXPECT_EQ(count_lines(prefix + "packets=3, elapsed_ms=11000"), 1u);
}

TEST_F(GameP2pCandidatesTest, NativeReplyMakesNativeOk) {
  auto t = make(GameP2pFallbackPolicy::Privacy);
  t.native_reply(kPeer, "0.0.0.0:61000");  // never sent to: nothing to confirm
  EXPECT_EQ(t.counters().native_ok, 0u);

  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  clock.advance(40ms);
  t.native_reply(kPeer, "0.0.0.0:61000");
  EXPECT_EQ(t.state(kPeer), State::NativeOk);
  EXPECT_EQ(t.counters().native_ok, 1u);
  EXPECT_EQ(count_lines("target=203.0.113.9:3074, state=NativeOk, native_packets=1, elapsed_ms=40, "
                        "native_socket_local=0.0.0.0:61000"),
            1u);

  // Confirmed peers are never timed out.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  clock.advance(1h);
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  t.native_reply(kPeer, "0.0.0.0:61000");
  EXPECT_EQ(t.counters().native_ok, 1u);
  EXPECT_EQ(t.counters().suppressed, 0u);
}

TEST_F(GameP2pCandidatesTest, LowPingProbesDirectlyUntilADirectReply) {
  auto t = make(GameP2pFallbackPolicy::LowPing);
  ASSERT_EQ(go_unanswered(t, kPeer), Route::OpenDirectFallback);
  EXPECT_FALSE(t.direct_reply(kPeer));  // not probing yet

  t.direct_fallback_opened(kPeer, "192.168.1.10:50123");
  EXPECT_EQ(t.state(kPeer), State::DirectProbing);
  EXPECT_EQ(t.counters().direct_attempted, 1u);
  EXPECT_EQ(count_lines("tun-udp: game P2P direct fallback socket active: client_local_port=50123, "
                        "first_peer=203.0.113.9:3074, direct_socket_local=192.168.1.10:50123"),
            1u);
  EXPECT_EQ(count_lines("state=DirectProbing, native_packets=3, direct_packets=0, elapsed_ms=0"), 1u);

  EXPECT_EQ(t.outgoing(kPeer), Route::Direct);
  EXPECT_TRUE(t.direct_reply(kPeer));
  EXPECT_EQ(t.state(kPeer), State::DirectOk);
  EXPECT_EQ(t.counters().direct_ok, 1u);
  EXPECT_EQ(count_lines("state=DirectOk, native_packets=3, direct_packets=2"), 1u);
  clock.advance(1h);
  EXPECT_EQ(t.outgoing(kPeer), Route::Direct);
  EXPECT_TRUE(t.direct_reply(kPeer));
  EXPECT_EQ(t.counters().direct_ok, 1u);

  // A second unanswered peer uses the socket that is already open.
  EXPECT_EQ(go_unanswered(t, kPeer2), Route::Direct);
  EXPECT_EQ(t.state(kPeer2), State::DirectProbing);
  EXPECT_EQ(t.counters().direct_attempted, 2u);
  EXPECT_EQ(count_lines("direct fallback socket active"), 1u);
}

TEST_F(GameP2pCandidatesTest, LowPingSuppressesWithoutADirectReply) {
  auto t = make(GameP2pFallbackPolicy::LowPing);
  ASSERT_EQ(go_unanswered(t, kPeer), Route::OpenDirectFallback);
  t.direct_fallback_opened(kPeer, "192.168.1.10:50123");  // the first direct packet
  EXPECT_EQ(t.outgoing(kPeer), Route::Direct);
  clock.advance(2500ms);
  EXPECT_EQ(t.outgoing(kPeer), Route::Direct);  // third direct packet
  EXPECT_EQ(t.outgoing(kPeer), Route::Drop);
  EXPECT_EQ(t.state(kPeer), State::SuppressedToForceTurn);
  EXPECT_EQ(t.counters().suppressed, 1u);
  EXPECT_EQ(t.counters().direct_failed, 0u);
  EXPECT_EQ(count_lines("state=SuppressedToForceTurn, native_packets=3, direct_packets=3, elapsed_ms=2500"), 1u);
  // Once suppressed, its direct replies are no longer let through.
  EXPECT_FALSE(t.direct_reply(kPeer));
}

TEST_F(GameP2pCandidatesTest, DirectFallbackFailureSuppresses) {
  struct Case {
    const char* what;
    Endpoint peer;
    bool socket_refused;
    std::string error_part;
  };
  const Case cases[] = {
      {"socket unavailable", kPeer, true, "(game direct fallback socket unavailable)"},
      {"LAN peer", Endpoint(make_address("192.168.1.20"), 3074), false,
       "(game direct fallback rejected non-public game peer 192.168.1.20:3074)"},
      {"fake-range peer", Endpoint(make_address("198.18.0.9"), 3074), false,
       "(game direct fallback rejected non-public game peer 198.18.0.9:3074)"},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto t = make(GameP2pFallbackPolicy::LowPing);
    const Route first = go_unanswered(t, c.peer);
    if (c.socket_refused) {
      ASSERT_EQ(first, Route::OpenDirectFallback) << c.what;
      t.direct_fallback_failed(c.peer, "game direct fallback socket unavailable");
    } else {
      EXPECT_EQ(first, Route::Drop) << c.what;
    }
    EXPECT_EQ(t.state(c.peer), State::SuppressedToForceTurn) << c.what;
    EXPECT_EQ(t.counters().direct_failed, 1u) << c.what;
    EXPECT_EQ(t.counters().suppressed, 1u) << c.what;
    EXPECT_EQ(t.counters().direct_attempted, 0u) << c.what;
    EXPECT_EQ(count_lines("tun-udp: game P2P direct fallback failed; suppressing to force TURN: assoc_id=7, "
                          "client_local_port=50123, target=" +
                          endpoint_text(c.peer) + " " + c.error_part),
              1u)
        << c.what;
    EXPECT_EQ(t.outgoing(c.peer), Route::Drop) << c.what;
    EXPECT_FALSE(t.direct_fallback_open()) << c.what;
  }
}

TEST_F(GameP2pCandidatesTest, DirectSendFailureWhileProbingSuppresses) {
  auto t = make(GameP2pFallbackPolicy::LowPing);
  ASSERT_EQ(go_unanswered(t, kPeer), Route::OpenDirectFallback);
  t.direct_fallback_opened(kPeer, "192.168.1.10:50123");
  t.direct_fallback_failed(kPeer, "send failed");
  EXPECT_EQ(t.state(kPeer), State::SuppressedToForceTurn);
  EXPECT_EQ(t.counters().direct_failed, 1u);
  // A peer on the native path has nothing to fail directly.
  EXPECT_EQ(t.outgoing(kPeer2), Route::Native);
  t.direct_fallback_failed(kPeer2, "send failed");
  EXPECT_EQ(t.state(kPeer2), State::New);
  EXPECT_EQ(t.counters().direct_failed, 1u);
}

TEST_F(GameP2pCandidatesTest, UnexpectedDirectReplyDroppedWithThrottledLine) {
  auto t = make(GameP2pFallbackPolicy::LowPing);
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  EXPECT_FALSE(t.direct_reply(kPeer));   // native candidate, not probed directly
  EXPECT_FALSE(t.direct_reply(kPeer2));  // never seen
  clock.advance(10s);
  EXPECT_FALSE(t.direct_reply(kPeer2));
  EXPECT_EQ(count_lines("tun-udp: drop game direct fallback reply from unexpected peer 203.0.113.9:3074"), 1u);
  EXPECT_EQ(count_lines("tun-udp: drop game direct fallback reply from unexpected peer 198.51.100.4:50010"), 1u);
}

TEST_F(GameP2pCandidatesTest, FlowLinesAndSummary) {
  auto t = make(GameP2pFallbackPolicy::LowPing);
  const auto src = make_address("10.7.0.2");
  const Endpoint turn(make_address("203.0.113.50"), 3478);
  t.note_relay_activity(src, turn, 20);
  t.note_relay_activity(src, turn, 20);
  t.note_candidate_decision(src, kPeer, 64, true, false);
  t.note_candidate_decision(src, kPeer, 64, true, true);
  t.note_candidate_decision(src, kPeer, 64, true, true);
  EXPECT_EQ(t.outgoing(kPeer), Route::Native);
  t.native_reply(kPeer, "0.0.0.0:61000");

  EXPECT_EQ(lines.at(0),
            "tun-udp: GameP2P flow diagnostics enabled: assoc_id=7, client_local_port=50123, "
            "game_p2p_fallback_policy=low_ping, recent_activity_scope=same_src_addr");
  EXPECT_EQ(lines.at(1),
            "tun-udp: game P2P TURN/STUN activity observed: assoc_id=7, src_addr=10.7.0.2, "
            "target=203.0.113.50:3478, payload_len=20, recent_activity_scope=same_src_addr");
  EXPECT_EQ(lines.at(2),
            "tun-udp: game P2P dispatcher candidate decision: assoc_id=7, src_addr=10.7.0.2, "
            "target=203.0.113.9:3074, payload_len=64, recent_activity=true, classified_as_game_p2p=false");
  EXPECT_EQ(lines.size(), 4u);  // the repeats within 10 s are throttled; then the NativeOk transition
  EXPECT_EQ(count_lines("diagnostics enabled"), 1u);

  EXPECT_EQ(t.summary(42s),
            "tun-udp: GameP2P summary: assoc_id=7, client_local_port=50123, age_secs=42, relay_activity=2, "
            "classified=2, not_classified=1, native_ok=1, native_no_reply=0, direct_attempted=0, direct_ok=0, "
            "suppressed=0, direct_failed=0");
}

}  // namespace
}  // namespace vorn::client
