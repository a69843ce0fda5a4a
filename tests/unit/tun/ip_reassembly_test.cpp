// IPv4 reassembly of UDP datagrams: fragments in any order come out as the
// datagram the sender cut up; duplicates are harmless; overlaps, a first
// fragment without the UDP header, a datagram past 65535 bytes, the time
// limit and the memory bound each end the datagram.
#include "tun/ip_reassembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vorn::tun {
namespace {

using namespace std::chrono_literals;

const Ipv4Endpoint kApp{0x0A070002, 50000};     // 10.7.0.2
const Ipv4Endpoint kRemote{0x5DB8D822, 27015};  // 93.184.216.34

base::Bytes payload_of(std::size_t size, std::uint8_t seed = 0) {
  base::Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return p;
}

// One fragment of `datagram` (a whole, unfragmented one): IP payload bytes
// [begin, end), more-fragments set unless `last`, identification `id`.
base::Bytes fragment(const base::Bytes& datagram, std::size_t begin, std::size_t end, bool last,
                     std::uint16_t id = 0x1234) {
  constexpr std::size_t kHeader = 20;
  base::Bytes f(kHeader + (end - begin));
  std::copy_n(datagram.begin(), kHeader, f.begin());
  std::copy(datagram.begin() + kHeader + begin, datagram.begin() + kHeader + end, f.begin() + kHeader);
  const std::size_t total = f.size();
  f[2] = static_cast<std::uint8_t>(total >> 8);
  f[3] = static_cast<std::uint8_t>(total);
  f[4] = static_cast<std::uint8_t>(id >> 8);
  f[5] = static_cast<std::uint8_t>(id);
  const std::uint16_t field = static_cast<std::uint16_t>((last ? 0 : 0x2000) | (begin / 8));
  f[6] = static_cast<std::uint8_t>(field >> 8);
  f[7] = static_cast<std::uint8_t>(field);
  return f;
}

// The fragments a sender with this MTU makes, in order.
std::vector<base::Bytes> cut(const base::Bytes& datagram, std::size_t mtu, std::uint16_t id = 0x1234) {
  const std::size_t step = (mtu - 20) / 8 * 8;
  const std::size_t length = datagram.size() - 20;
  std::vector<base::Bytes> out;
  for (std::size_t begin = 0; begin < length; begin += step) {
    const std::size_t end = std::min(length, begin + step);
    out.push_back(fragment(datagram, begin, end, end == length, id));
  }
  return out;
}

struct Fed {
  std::vector<base::Bytes> wholes;
};

Fed feed(Ipv4Reassembly& r, const std::vector<base::Bytes>& fragments, base::Clock::time_point at = {}) {
  Fed fed;
  for (const base::Bytes& f : fragments) {
    EXPECT_TRUE(is_ipv4_fragment(f));
    if (auto whole = r.add(f, at)) fed.wholes.push_back(std::move(*whole));
  }
  return fed;
}

TEST(Ipv4Reassembly, CasesTable) {
  const base::Bytes original = build_udp_datagram(kApp, kRemote, payload_of(4000));
  const std::vector<base::Bytes> in_order = cut(original, 1420);
  ASSERT_EQ(in_order.size(), 3u);
  base::Bytes forged_overlap = fragment(original, 1392, 1400, false);
  forged_overlap[20] ^= 0xFF;
  base::Bytes changed_duplicate = in_order[1];
  changed_duplicate[30] ^= 0x01;

  struct Case {
    const char* name;
    std::vector<base::Bytes> fragments;
    bool completes;
  };
  const Case cases[] = {
      {"in order", in_order, true},
      {"out of order, last first", {in_order[2], in_order[0], in_order[1]}, true},
      {"reversed", {in_order[2], in_order[1], in_order[0]}, true},
      {"exact duplicate", {in_order[0], in_order[1], in_order[1], in_order[2]}, true},
      {"duplicate after completion starts a new one", {in_order[0], in_order[1], in_order[2], in_order[0]}, true},
      {"missing middle", {in_order[0], in_order[2]}, false},
      {"duplicate with other bytes", {in_order[0], in_order[1], changed_duplicate, in_order[2]}, false},
      {"partial overlap", {in_order[0], fragment(original, 1392, 2800, false), in_order[1], in_order[2]}, false},
      {"overlap inside, other bytes", {in_order[0], forged_overlap, in_order[1], in_order[2]}, false},
      // RFC 1858's tiny fragment: ports split from the rest of the header.
      {"tiny first fragment", {in_order[1], in_order[2], fragment(original, 0, 0, false)}, false},
      {"non-final fragment not a multiple of 8",
       {fragment(original, 0, 1001, false), fragment(original, 1001, 4008, true)},
       false},
      {"two different ends", {in_order[2], fragment(original, 1400, 2000, true), in_order[0], in_order[1]}, false},
      {"piece past the end",
       {fragment(original, 1400, 2800, true), fragment(original, 2800, 3000, false), in_order[0], in_order[1]},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv4Reassembly r;
    const Fed fed = feed(r, c.fragments);
    ASSERT_EQ(fed.wholes.size(), c.completes ? 1u : 0u);
    if (!c.completes) continue;
    const base::Bytes& whole = fed.wholes[0];
    EXPECT_FALSE(is_ipv4_fragment(whole));
    EXPECT_EQ(internet_checksum(base::ByteSpan(whole.data(), 20)), 0);
    // Byte for byte the datagram before it was cut (identification aside).
    base::Bytes expected = original;
    expected[4] = 0x12;
    expected[5] = 0x34;
    expected[6] = expected[7] = 0;  // a fragmented datagram never had DF
    expected[10] = expected[11] = 0;
    base::Bytes got = whole;
    got[10] = got[11] = 0;
    EXPECT_EQ(got, expected);
    const auto ip = parse_ipv4(whole);
    ASSERT_TRUE(ip);
    const auto udp = parse_udp(ip->payload);
    ASSERT_TRUE(udp);
    EXPECT_EQ(base::Bytes(udp->payload.begin(), udp->payload.end()), payload_of(4000));
  }
}

TEST(Ipv4Reassembly, RefusedDatagramLeavesNothingBehind) {
  const base::Bytes original = build_udp_datagram(kApp, kRemote, payload_of(3000));
  const std::vector<base::Bytes> parts = cut(original, 1420);
  base::Bytes forged = fragment(original, 8, 16, false);
  forged[20] ^= 0xFF;
  Ipv4Reassembly r;
  feed(r, {parts[0], forged});
  EXPECT_EQ(r.datagrams(), 0u);
  EXPECT_EQ(r.held_bytes(), 0u);
  // Interleaved datagrams from one sender are told apart by identification.
  const base::Bytes other = build_udp_datagram(kApp, kRemote, payload_of(3000, 99));
  const std::vector<base::Bytes> a = cut(original, 1420, 1);
  const std::vector<base::Bytes> b = cut(other, 1420, 2);
  const Fed fed = feed(r, {a[0], b[0], b[1], a[1], b[2], a[2]});
  ASSERT_EQ(fed.wholes.size(), 2u);
  EXPECT_EQ(fed.wholes[0][5], 2);
  EXPECT_EQ(fed.wholes[1][5], 1);
  EXPECT_EQ(r.held_bytes(), 0u);
}

TEST(Ipv4Reassembly, TooBigIsRefused) {
  // The last fragment would end past 65535 bytes: the ping of death.
  const base::Bytes original = build_udp_datagram(kApp, kRemote, payload_of(1400));
  base::Bytes last = fragment(original, 0, 1400, true);
  const std::uint16_t field = 65528 / 8;
  last[6] = static_cast<std::uint8_t>(field >> 8);
  last[7] = static_cast<std::uint8_t>(field);
  Ipv4Reassembly r;
  EXPECT_FALSE(r.add(last, {}));
  EXPECT_EQ(r.datagrams(), 0u);
  // The largest UDP datagram (65507 bytes of payload) still passes.
  const base::Bytes largest = build_udp_datagram(kApp, kRemote, payload_of(65507));
  const Fed fed = feed(r, cut(largest, 1500));
  ASSERT_EQ(fed.wholes.size(), 1u);
  EXPECT_EQ(fed.wholes[0].size(), 65535u);
}

TEST(Ipv4Reassembly, TimeLimitRunsFromTheFirstFragment) {
  const base::Bytes original = build_udp_datagram(kApp, kRemote, payload_of(3000));
  const std::vector<base::Bytes> parts = cut(original, 1420);
  const base::Clock::time_point t0{};
  Ipv4Reassembly r;
  EXPECT_FALSE(r.add(parts[0], t0));
  EXPECT_FALSE(r.add(parts[1], t0 + 29s));
  EXPECT_TRUE(r.add(parts[2], t0 + 29s + 999ms));

  EXPECT_FALSE(r.add(parts[0], t0));
  EXPECT_FALSE(r.add(parts[1], t0 + 20s));
  // Too late: what was held is gone, the last piece alone completes nothing.
  EXPECT_FALSE(r.add(parts[2], t0 + 30s));
  EXPECT_EQ(r.datagrams(), 1u);
  r.expire(t0 + 60s);
  EXPECT_EQ(r.datagrams(), 0u);
  EXPECT_EQ(r.held_bytes(), 0u);
}

TEST(Ipv4Reassembly, MemoryAndCountAreBounded) {
  ReassemblyLimits limits;
  limits.max_held_bytes = 256 * 1024;
  limits.max_datagrams = 16;
  Ipv4Reassembly r(limits);
  // A flood of datagrams that never complete: each sends only its last
  // fragment, far out, so its buffer is as large as it gets.
  const base::Bytes original = build_udp_datagram(kApp, kRemote, payload_of(1400));
  for (std::uint16_t id = 0; id < 1000; ++id) {
    base::Bytes last = fragment(original, 0, 1400, true, id);
    const std::uint16_t field = 60000 / 8;
    last[6] = static_cast<std::uint8_t>(field >> 8);
    last[7] = static_cast<std::uint8_t>(field);
    EXPECT_FALSE(r.add(last, {}));
    EXPECT_LE(r.held_bytes(), limits.max_held_bytes);
    EXPECT_LE(r.datagrams(), limits.max_datagrams);
  }
  // Tiny interleaved pieces cannot grow the bookkeeping without bound.
  Ipv4Reassembly pieces;
  const base::Bytes big = build_udp_datagram(kApp, kRemote, payload_of(60000));
  for (std::size_t begin = 0; begin < 60000; begin += 16)
    EXPECT_FALSE(pieces.add(fragment(big, begin, begin + 8, false), {}));
  EXPECT_LE(pieces.datagrams(), 1u);
  EXPECT_LT(pieces.held_bytes(), 80u * 1024);
  // Once the flood's time has run out, a real datagram gets through.
  r.expire(base::Clock::time_point{} + 31s);
  EXPECT_EQ(r.held_bytes(), 0u);
  const Fed fed =
      feed(r, cut(build_udp_datagram(kApp, kRemote, payload_of(4000)), 1420), base::Clock::time_point{} + 31s);
  EXPECT_EQ(fed.wholes.size(), 1u);
}

TEST(Ipv4Reassembly, OnlyUdpIsReassembled) {
  base::Bytes original = build_udp_datagram(kApp, kRemote, payload_of(3000));
  original[9] = kProtocolTcp;
  Ipv4Reassembly r;
  EXPECT_TRUE(feed(r, cut(original, 1420)).wholes.empty());
  EXPECT_EQ(r.datagrams(), 0u);
}

}  // namespace
}  // namespace vorn::tun
