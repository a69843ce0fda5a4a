// The UDP dispatcher's classification: relay traffic, the three ways a
// datagram becomes a game peer-to-peer candidate, the two meanings of
// "public", the per-source activity records and the throttled log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "client/tunmode/udp_classify.hpp"

namespace vorn::client {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;
using namespace std::chrono_literals;

base::Bytes filler(std::size_t n) { return base::Bytes(n, 0xAB); }  // no signature matches 0xAB...

base::Bytes stun_binding() {
  base::Bytes b{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  b.resize(20, 0x5C);
  return b;
}

base::Bytes dtls_record() { return {0x16, 0xFE, 0xFD, 0x00, 0x00}; }

base::Bytes ip_discovery(std::size_t size = 74) {
  base::Bytes b{0x00, 0x01, 0x00, 0x46};
  b.resize(size, 0);
  return b;
}

struct RelayCase {
  const char* what;
  std::uint16_t port;
  base::Bytes payload;
  bool expected;
};

TEST(UdpClassify, RelayTrafficTable) {
  const RelayCase cases[] = {
      {"STUN/TURN port", 3478, filler(100), true},
      {"last STUN/TURN port", 3481, filler(100), true},
      {"past the STUN/TURN ports", 3482, filler(100), false},
      {"TURN over TLS", 5349, filler(100), true},
      {"voice TURN port", 7790, filler(100), true},
      {"alternate TURN port", 8443, filler(100), true},
      {"relay port 15000", 15000, filler(100), true},
      {"15001 is a game port, not a relay port", 15001, filler(100), false},
      {"media relay range start", 19294, filler(100), true},
      {"media relay range end", 19344, filler(100), true},
      {"past the media relay range", 19345, filler(100), false},
      {"Steam relay range start", 27000, filler(100), true},
      {"Steam relay range end", 27200, filler(100), true},
      {"past the Steam relay range", 27201, filler(100), false},
      {"STUN message on any port", 9000, stun_binding(), true},
      {"IP discovery on any port", 50004, ip_discovery(), true},
      {"IP discovery header on 73 bytes", 50004, ip_discovery(73), false},
      {"DTLS record to 443", 443, dtls_record(), true},
      {"DTLS record elsewhere", 444, dtls_record(), false},
      {"two DTLS-looking bytes to 443", 443, {0x16, 0xFE}, false},
      {"other payload to 443", 443, filler(100), false},
      {"DNS", 53, filler(40), false},
  };
  const auto dst = make_address_v4("203.0.113.9");
  for (const auto& c : cases) EXPECT_EQ(is_relay_traffic(dst, c.port, c.payload), c.expected) << c.what;
}

TEST(UdpClassify, PublicDestinationTable) {
  struct Case {
    const char* address;
    bool public_excluding_fake;
    bool public_including_fake;
  };
  const Case cases[] = {
      {"203.0.113.9", true, true},   {"198.18.0.5", false, true},       {"198.19.255.254", false, true},
      {"198.20.0.1", true, true},    {"198.17.255.255", true, true},    {"0.0.0.0", false, false},
      {"10.7.0.255", false, false},  {"127.0.0.1", false, false},       {"100.64.0.1", false, false},
      {"100.128.0.1", true, true},   {"172.16.0.1", false, false},      {"172.31.255.255", false, false},
      {"172.32.0.1", true, true},    {"192.168.1.1", false, false},     {"169.254.1.1", false, false},
      {"224.0.0.251", false, false}, {"239.255.255.250", false, false}, {"255.255.255.255", false, false},
  };
  for (const auto& c : cases) {
    const auto a = make_address_v4(c.address);
    EXPECT_EQ(is_public_candidate_destination(a, true), c.public_excluding_fake) << c.address;
    EXPECT_EQ(is_public_candidate_destination(a, false), c.public_including_fake) << c.address;
  }
}

struct CandidateCase {
  const char* what;
  const char* destination;
  std::uint16_t port;
  base::Bytes payload;
  bool recent;
  bool classified;
  bool expected;
};

TEST(UdpClassify, GameP2pCandidateTable) {
  constexpr bool R = true, C = true, _ = false;
  const char* pub = "203.0.113.9";
  const CandidateCase cases[] = {
      // Peer-to-peer ports: any IPv4 destination, no history needed.
      {"STUN port to a LAN host", "192.168.1.5", 3478, filler(600), _, _, true},
      {"TURN over TLS port", pub, 5349, filler(600), _, _, true},
      {"alternate TURN port", pub, 8443, filler(600), _, _, true},
      {"game port 3074", pub, 3074, filler(600), _, _, true},
      {"game port 6673", pub, 6673, filler(600), _, _, true},
      {"game range end 7784", pub, 7784, filler(600), _, _, true},
      {"7785 is no peer port", pub, 7785, filler(600), _, _, false},
      {"15000", pub, 15000, filler(600), _, _, true},
      {"15001 needs relay history", pub, 15001, filler(600), _, _, false},
      {"19300", pub, 19300, filler(600), _, _, true},
      {"19399", pub, 19399, filler(600), _, _, true},
      {"19400", pub, 19400, filler(600), _, _, false},
      {"Steam range", pub, 27015, filler(600), _, _, true},
      {"below the ephemeral peer ports", pub, 49999, filler(600), _, _, false},
      {"ephemeral peer port", pub, 50000, filler(600), _, _, true},
      {"highest port", pub, 65535, filler(600), _, _, true},
      {"STUN to 443", pub, 443, stun_binding(), _, _, true},
      {"DTLS to 443", pub, 443, dtls_record(), _, _, true},
      {"QUIC-like payload to 443", pub, 443, filler(1200), _, _, false},
      // After relay activity from the same source.
      {"48 bytes after relay activity", pub, 9000, filler(48), R, _, true},
      {"256 bytes after relay activity", pub, 9000, filler(256), R, _, true},
      {"47 bytes after relay activity", pub, 9000, filler(47), R, _, false},
      {"257 bytes after relay activity", pub, 9000, filler(257), R, _, false},
      {"same 100 bytes without relay activity", pub, 9000, filler(100), _, _, false},
      {"large datagram to a game port after relay activity", pub, 15050, filler(900), R, _, true},
      {"relay traffic itself is no follow-up", pub, 9000, ip_discovery(), R, _, false},
      {"after relay activity, to a LAN host", "192.168.1.5", 9000, filler(100), R, _, false},
      {"after relay activity, to the adapter broadcast", "10.7.0.255", 9000, filler(100), R, _, false},
      {"after relay activity, to shared address space", "100.64.1.1", 9000, filler(100), R, _, false},
      {"after relay activity, to a fake address", "198.18.0.5", 9000, filler(100), R, _, false},
      {"after relay activity, to multicast", "239.1.1.1", 9000, filler(100), R, _, false},
      {"after relay activity, to broadcast", "255.255.255.255", 9000, filler(100), R, _, false},
      // Classified as game traffic by the policy.
      {"classified, port 1024", pub, 1024, filler(900), _, C, true},
      {"classified, port 1023", pub, 1023, filler(900), _, C, false},
      {"classified, fake address", "198.18.0.5", 9000, filler(900), _, C, true},
      {"classified, LAN host", "192.168.1.5", 9000, filler(900), _, C, false},
      {"classified, loopback", "127.0.0.1", 9000, filler(900), _, C, false},
  };
  for (const auto& c : cases) {
    const CandidateInputs in{make_address_v4(c.destination), c.port, c.payload, c.recent, c.classified};
    EXPECT_EQ(is_game_p2p_candidate(in), c.expected) << c.what;
  }
}

TEST(UdpClassify, ActivityRecordsExpireAndSweep) {
  base::ManualClock clock;
  const auto app = make_address("10.7.0.2");
  const auto other = make_address("10.7.0.3");
  const auto t0 = clock.now();
  UdpActivityRecords records;

  records.record_relay(app, t0);
  EXPECT_TRUE(records.recent_relay(app, t0 + 180s));
  EXPECT_FALSE(records.recent_relay(app, t0 + 180s + 1ms));
  EXPECT_FALSE(records.recent_relay(other, t0));

  // Fresh activity restarts the 180 seconds.
  records.record_relay(app, t0 + 100s);
  EXPECT_TRUE(records.recent_relay(app, t0 + 250s));

  records.record_candidate(other, t0 + 100s);
  EXPECT_TRUE(records.recent_candidate(other, t0 + 160s, 60s));
  EXPECT_FALSE(records.recent_candidate(other, t0 + 161s, 60s));
  EXPECT_FALSE(records.recent_candidate(app, t0 + 100s, 60s));
  EXPECT_EQ(records.size(), 2u);

  // Each kind keeps its own age limit.
  records.sweep(t0 + 170s, 60s);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_TRUE(records.recent_relay(app, t0 + 170s));
  records.sweep(t0 + 280s, 60s);
  EXPECT_EQ(records.size(), 1u);
  records.sweep(t0 + 281s, 60s);
  EXPECT_EQ(records.size(), 0u);
  EXPECT_FALSE(records.recent_relay(app, t0 + 281s));
}

TEST(UdpClassify, ThrottledLogOneLinePerKeyPerTenSeconds) {
  base::ManualClock clock;
  std::vector<std::string> lines;
  ThrottledLog log(clock, [&lines](std::string_view l) { lines.emplace_back(l); });

  log.line("tun_udp_flow_queue_full", "first");
  clock.advance(9999ms);
  log.line("tun_udp_flow_queue_full", "too soon");
  log.line("direct_udp_drop", "other key");
  clock.advance(1ms);
  log.line("tun_udp_flow_queue_full", "ten seconds on");
  // The quiet period restarts from the last printed line, not the last attempt.
  clock.advance(9s);
  log.line("tun_udp_flow_queue_full", "nine seconds after that");
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "other key", "ten seconds on"}));
}

TEST(UdpClassify, DispatcherAndFlowLines) {
  const auto src = make_address("10.7.0.2");
  const asio::ip::udp::endpoint target(make_address("203.0.113.9"), 3478);
  EXPECT_EQ(relay_activity_line(src, target, 20),
            "tun-udp: game P2P TURN/STUN activity observed: src_addr=10.7.0.2, target=203.0.113.9:3478, "
            "payload_len=20, recent_activity_scope=same_src_addr");
  EXPECT_EQ(candidate_decision_line(src, target, 64, true, false, 12),
            "tun-udp: game P2P dispatcher candidate decision: assoc_id=12, src_addr=10.7.0.2, "
            "target=203.0.113.9:3478, payload_len=64, recent_activity=true, classified_as_game_p2p=false");
}

}  // namespace
}  // namespace vorn::client
