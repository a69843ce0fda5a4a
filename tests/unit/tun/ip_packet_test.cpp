// The IPv4 codec of the TUN stack: what it accepts from the adapter, what it
// builds, and that every checksum it writes verifies the way a receiving
// kernel checks it.
#include "tun/ip_packet.hpp"

#include <gtest/gtest.h>

#include <array>

#include <optional>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace vorn::tun {
namespace {

using vorn::test::hex;
using vorn::test::unhex;

constexpr Ipv4Address kApp = 0x0A070002;     // 10.7.0.2
constexpr Ipv4Address kRemote = 0xC6120005;  // 198.18.0.5

// The header checksum made to hold over the header length the datagram
// claims (at least 20 bytes, at most the buffer).
base::Bytes sealed(base::Bytes d) {
  if (d.size() < 20) return d;
  const std::size_t header = std::min<std::size_t>(d.size(), std::max<std::size_t>(20, std::size_t{d[0] & 0x0Fu} * 4));
  d[10] = d[11] = 0;
  const std::uint16_t sum = internet_checksum(base::ByteSpan(d.data(), header));
  d[10] = static_cast<std::uint8_t>(sum >> 8);
  d[11] = static_cast<std::uint8_t>(sum);
  return d;
}

// A valid IPv4 header (no options) in front of `l4`, with the given
// protocol and flags/fragment field; the total length covers `l4` exactly.
base::Bytes ipv4(std::uint8_t protocol, const base::Bytes& l4, std::uint16_t flags_fragment = 0x4000) {
  base::Bytes d = {0x45,
                   0,
                   0,
                   0,
                   0,
                   0,
                   static_cast<std::uint8_t>(flags_fragment >> 8),
                   static_cast<std::uint8_t>(flags_fragment),
                   64,
                   protocol,
                   0,
                   0,
                   10,
                   7,
                   0,
                   2,
                   198,
                   18,
                   0,
                   5};
  const std::size_t total = d.size() + l4.size();
  d[2] = static_cast<std::uint8_t>(total >> 8);
  d[3] = static_cast<std::uint8_t>(total);
  d.insert(d.end(), l4.begin(), l4.end());
  return sealed(std::move(d));
}

// A TCP header from port 40000 to 443 with the given data-offset byte and
// options, then the payload.
base::Bytes tcp(std::uint8_t offset_byte, const base::Bytes& options = {}, const base::Bytes& payload = {}) {
  base::Bytes t = {0x9C, 0x40, 0x01, 0xBB, 0, 0, 0, 1, 0, 0, 0, 0, offset_byte, tcp_flag::kSyn, 0xFF, 0xFF, 0, 0, 0, 0};
  t.insert(t.end(), options.begin(), options.end());
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}

TEST(Ipv4Parse, RejectsWhatTheStackMustDrop) {
  const base::Bytes udp = unhex("9c4001bb000c0000deadbeef");
  const base::Bytes whole = ipv4(kProtocolUdp, udp);
  struct Case {
    std::string name;
    base::Bytes datagram;
  };
  std::vector<Case> cases = {
      {"19 bytes", base::Bytes(whole.begin(), whole.begin() + 19)},
      {"IPv6", unhex("60000000000c1140" + std::string(64, '0') + "9c4001bb000c0000deadbeef")},
      {"IHL of 4",
       [&] {
         auto d = ipv4(kProtocolUdp, udp);
         d[0] = 0x44;
         return d;
       }()},
      {"IHL beyond the buffer",
       [&] {
         auto d = ipv4(kProtocolUdp, base::Bytes{});
         d[0] = 0x46;
         return d;
       }()},
      {"total length beyond the buffer",
       [&] {
         auto d = ipv4(kProtocolUdp, udp);
         d[3] += 1;
         return d;
       }()},
      {"total length below the header",
       [&] {
         auto d = ipv4(kProtocolUdp, udp);
         d[2] = 0;
         d[3] = 19;
         return d;
       }()},
      {"first fragment", ipv4(kProtocolUdp, udp, 0x2000)},
      {"later fragment", ipv4(kProtocolUdp, udp, 0x0001)},
      {"ICMP", ipv4(kProtocolIcmp, udp)},
  };
  // Each is rejected for its own fault, not for a checksum it broke.
  for (auto& c : cases) c.datagram = sealed(std::move(c.datagram));
  auto corrupted = ipv4(kProtocolUdp, udp);
  corrupted[8] ^= 1;
  cases.push_back({"header checksum wrong", corrupted});
  for (const auto& c : cases) EXPECT_FALSE(parse_ipv4(c.datagram)) << c.name;
}

TEST(Ipv4Parse, AcceptsDontFragmentOptionsAndTrailingBytes) {
  const base::Bytes udp = unhex("9c4001bb000c0000deadbeef");
  const auto datagram = ipv4(kProtocolUdp, udp, 0x4000);  // parsing borrows: it must outlive the views
  auto plain = parse_ipv4(datagram);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->source, kApp);
  EXPECT_EQ(plain->destination, kRemote);
  EXPECT_EQ(plain->protocol, kProtocolUdp);
  EXPECT_EQ(hex(plain->payload), hex(udp));

  // Four bytes of IPv4 options are skipped by the header length; bytes after
  // the total length are ignored.
  auto with_options = ipv4(kProtocolUdp, unhex("01010100" + hex(udp)), 0);
  with_options[0] = 0x46;
  with_options = sealed(std::move(with_options));
  with_options.insert(with_options.end(), {0xEE, 0xEE});
  auto parsed = parse_ipv4(with_options);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header_length, 24u);
  EXPECT_EQ(hex(parsed->payload), hex(udp));
}

TEST(TcpParse, DataOffsetRulesAndFields) {
  EXPECT_FALSE(parse_tcp(tcp(0x40)));
  EXPECT_FALSE(parse_tcp(base::Bytes(19, 0)));
  EXPECT_FALSE(parse_tcp(tcp(0x60)));  // 24-byte header in 20 bytes
  const auto segment = tcp(0x60, unhex("020405b4"), unhex("abcd"));
  auto t = parse_tcp(segment);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->source_port, 40000);
  EXPECT_EQ(t->destination_port, 443);
  EXPECT_EQ(t->sequence, 1u);
  EXPECT_EQ(t->data_offset, 24u);
  EXPECT_EQ(t->flags, tcp_flag::kSyn);
  EXPECT_EQ(t->window, 0xFFFF);
  EXPECT_EQ(hex(t->options), "020405b4");
  EXPECT_EQ(hex(t->payload), "abcd");
}

TEST(TcpOptions, MssAndWindowScaleWalks) {
  struct Case {
    std::string options;
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> shift;
  } cases[] = {
      {"0101020405780000", 1400, std::nullopt},  // NOP, NOP, MSS 1400, end
      {"0303 0e01", std::nullopt, 8},            // scale 14 counts as 8
      {"030307", std::nullopt, 7},
      {"0201020405b4", std::nullopt, std::nullopt},     // length byte 1 ends the walk
      {"00020405b4", std::nullopt, std::nullopt},       // end of options first
      {"080a0000000000000000020405b4030302", 1460, 2},  // timestamps skipped by length
      {"020405", std::nullopt, std::nullopt},           // MSS running past the area
      {"02030405b4", std::nullopt, std::nullopt},       // MSS with the wrong length, then junk
  };
  for (const auto& c : cases) {
    std::string compact;
    for (char ch : c.options)
      if (ch != ' ') compact += ch;
    const auto options = unhex(compact);
    EXPECT_EQ(tcp_option_mss(options), c.mss) << c.options;
    EXPECT_EQ(tcp_option_window_scale(options), c.shift) << c.options;
  }
}

TEST(UdpParse, LengthRules) {
  EXPECT_FALSE(parse_udp(unhex("9c4001bb0007")));
  EXPECT_FALSE(parse_udp(unhex("9c4001bb00070000")));          // length below 8
  EXPECT_FALSE(parse_udp(unhex("9c4001bb000d0000deadbeef")));  // beyond the payload
  const auto datagram = unhex("9c4001bb000a0000abcdeeee");     // two trailing bytes outside the length
  auto u = parse_udp(datagram);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->source_port, 40000);
  EXPECT_EQ(u->destination_port, 443);
  EXPECT_EQ(hex(u->payload), "abcd");
}

// Verifies a built datagram as a receiver would: the IPv4 header sums to
// zero, and the transport checksum over the pseudo-header does too.
void expect_checksums_verify(const base::Bytes& d) {
  ASSERT_GE(d.size(), 20u);
  EXPECT_EQ(internet_checksum(base::ByteSpan(d.data(), 20)), 0) << "IPv4 header";
  auto ip = parse_ipv4(d);
  ASSERT_TRUE(ip);
  std::uint64_t pseudo = checksum_add(0, base::ByteSpan(d.data() + 12, 8));
  pseudo += ip->protocol + ip->payload.size();
  EXPECT_EQ(checksum_fold(checksum_add(pseudo, ip->payload)), 0) << "transport checksum";
}

TEST(TcpBuild, SynAckOptionsLayoutAndChecksums) {
  TcpSegment s;
  s.from = {kRemote, 443};
  s.to = {kApp, 40000};
  s.sequence = 0x01020304;
  s.acknowledgement = 2;
  s.flags = tcp_flag::kSyn | tcp_flag::kAck;
  s.mss = 1360;
  s.window_scale = 7;
  auto d = build_tcp_segment(s);
  ASSERT_EQ(d.size(), 48u);
  EXPECT_EQ(d[0], 0x45);
  EXPECT_EQ(d[6], 0x40);  // don't fragment
  EXPECT_EQ(d[8], 64);
  EXPECT_EQ(d[9], kProtocolTcp);
  EXPECT_EQ(d[20 + 12], 7 << 4);  // data offset 7 words
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 40, 8)), "0204055003030701");
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 34, 2)), "ffff");  // the default window
  expect_checksums_verify(d);

  auto back = parse_tcp(parse_ipv4(d)->payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(tcp_option_mss(back->options), 1360);
  EXPECT_EQ(tcp_option_window_scale(back->options), 7);
}

TEST(TcpBuild, WindowSackOptionsAndTheChecksumCheck) {
  const SackBlock blocks[] = {{0x10, 0x20}, {0xFFFFFFF0, 0x5}};
  const auto d = build_tcp_segment(
      {.from = {kRemote, 443}, .to = {kApp, 40000}, .flags = tcp_flag::kAck, .window = 0x1234, .sack = blocks});
  ASSERT_EQ(d.size(), 40u + 20u);
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 34, 2)), "1234");
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 40, 4)), "01010512");
  expect_checksums_verify(d);
  const auto ip = parse_ipv4(d);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(tcp_checksum_valid(*ip));
  std::array<SackBlock, kMaxSackBlocks> back{};
  ASSERT_EQ(tcp_option_sack(parse_tcp(ip->payload)->options, back), 2u);
  EXPECT_EQ(back[0], blocks[0]);
  EXPECT_EQ(back[1], blocks[1]);
  EXPECT_FALSE(tcp_option_sack_permitted(parse_tcp(ip->payload)->options));

  const auto syn = build_tcp_segment(
      {.from = {kApp, 40000}, .to = {kRemote, 443}, .flags = tcp_flag::kSyn, .mss = 1460, .sack_permitted = true});
  const auto syn_ip = parse_ipv4(syn);
  EXPECT_TRUE(tcp_option_sack_permitted(parse_tcp(syn_ip->payload)->options));
  EXPECT_EQ(tcp_option_mss(parse_tcp(syn_ip->payload)->options), 1460);
  expect_checksums_verify(syn);

  // One flipped bit anywhere in the segment, or in an address the
  // pseudo-header covers, fails the check.
  for (std::size_t at : {20u, 33u, 40u, 59u}) {
    auto bad = d;
    bad[at] ^= 0x10;
    EXPECT_FALSE(tcp_checksum_valid(*parse_ipv4(bad))) << at;
  }
  auto moved = *ip;
  moved.source ^= 1;
  EXPECT_FALSE(tcp_checksum_valid(moved));
}

TEST(TcpBuild, DataSegmentsWithOddPayloadsVerify) {
  for (std::size_t n : {0u, 1u, 3u, 1360u, 1361u}) {
    base::Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    TcpSegment s;
    s.from = {kRemote, 443};
    s.to = {kApp, 40000};
    s.flags = tcp_flag::kAck | tcp_flag::kPsh;
    s.payload = payload;
    auto d = build_tcp_segment(s);
    ASSERT_EQ(d.size(), 40 + n);
    expect_checksums_verify(d);
    EXPECT_EQ(hex(parse_tcp(parse_ipv4(d)->payload)->payload), hex(payload));  // views into d
  }
}

TEST(UdpBuild, ZeroChecksumIsSentAsAllOnes) {
  // Find a two-byte payload whose checksum computes to zero, by choosing it
  // as the complement of everything else.
  base::Bytes payload = {0, 0};
  auto first = build_udp_datagram({kRemote, 53}, {kApp, 5000}, payload);
  const std::uint16_t without = static_cast<std::uint16_t>(~(first[26] << 8 | first[27]));
  // With the rest summing to S, the payload word X = ~S makes the sum
  // 0xFFFF, whose complement is zero.
  const std::uint16_t x = static_cast<std::uint16_t>(~without);
  payload = {static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)};
  auto d = build_udp_datagram({kRemote, 53}, {kApp, 5000}, payload);
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 26, 2)), "ffff");
  expect_checksums_verify(d);
  EXPECT_EQ(hex(base::ByteSpan(d.data(), 4)), "4500001e");
}

TEST(IcmpBuild, FragmentationNeededQuotesTheFlow) {
  auto d = build_icmp_fragmentation_needed({kRemote, 27015}, {kApp, 50000}, 1472, 1400);
  ASSERT_EQ(d.size(), 56u);
  EXPECT_EQ(internet_checksum(base::ByteSpan(d.data(), 20)), 0) << "outer IPv4 header";
  EXPECT_EQ(internet_checksum(base::ByteSpan(d.data() + 28, 20)), 0) << "quoted IPv4 header";
  EXPECT_EQ(internet_checksum(base::ByteSpan(d.data() + 20, 36)), 0) << "ICMP message";
  EXPECT_EQ(hex(base::ByteSpan(d.data(), 10)), "45000038000000004001");
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 12, 8)), "c61200050a070002");  // from the remote peer
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 20, 2)), "0304");
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 24, 4)), "00000578");                           // next-hop MTU 1400
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 28, 10)), "450005dc000040004011");              // quoted total length 1500
  EXPECT_EQ(hex(base::ByteSpan(d.data() + 40, 16)), "0a070002c6120005c350698705c80000");  // UDP length 1480

  auto huge = build_icmp_fragmentation_needed({kRemote, 1}, {kApp, 2}, 70000, 576);
  EXPECT_EQ(hex(base::ByteSpan(huge.data() + 30, 2)), "ffff");
  EXPECT_EQ(hex(base::ByteSpan(huge.data() + 52, 2)), "ffff");
  EXPECT_EQ(internet_checksum(base::ByteSpan(huge.data() + 20, 36)), 0);
}

TEST(Checksum, WideSumsEqualTheWordByWordSum) {
  base::Bytes mixed(1004);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i * 131 + 17);
  const base::Bytes ones(1004, 0xFF);
  const base::Bytes* inputs[] = {&mixed, &ones};
  for (const base::Bytes* data : inputs) {
    // Unaligned starts too: the wide sum loads words wherever they lie.
    for (std::size_t start : {0u, 1u, 3u}) {
      for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 8u, 9u, 20u, 1000u, 1001u}) {
        const std::uint8_t* p = data->data() + start;
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
        if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        const auto expected = static_cast<std::uint16_t>(~sum);
        EXPECT_EQ(internet_checksum(base::ByteSpan(p, n)), expected) << start << " " << n;
        // Parts of even length add up to the whole.
        const std::size_t half = n / 4 * 2;
        const std::uint64_t parts =
            checksum_add(checksum_add(0, base::ByteSpan(p, half)), base::ByteSpan(p + half, n - half));
        EXPECT_EQ(checksum_fold(parts), expected) << start << " " << n;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::tun
