// The SOCKS5 UDP header as the relay reads it from clients and writes it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/inbound/socks5_udp.hpp"
#include "client/inbound/socks5_udp_source.hpp"

namespace vorn::client::socks5 {
namespace {

struct ParseCase {
  const char* name;
  base::Bytes datagram;
  const char* outcome;  // "drop", "fatal", or the target "host:port|payload"
};

std::string describe(const UdpParse& p) {
  if (std::holds_alternative<UdpDrop>(p)) return "drop";
  if (auto* f = std::get_if<UdpFatal>(&p)) return "fatal:" + f->text;
  const auto& d = std::get<UdpDatagram>(p);
  std::string host;
  switch (d.target.kind()) {
    case base::Destination::Kind::Ipv4: host = std::get<asio::ip::address_v4>(d.target.value).to_string(); break;
    case base::Destination::Kind::Ipv6: host = std::get<asio::ip::address_v6>(d.target.value).to_string(); break;
    case base::Destination::Kind::Domain: host = std::get<std::string>(d.target.value); break;
  }
  return host + ":" + std::to_string(d.port) + "|" + std::string(d.payload.begin(), d.payload.end());
}

TEST(Socks5Udp, ParsesOrDropsDatagrams) {
  base::Bytes oversized(65508, 0);
  oversized[3] = 0x01;
  base::Bytes v6 = {0, 0, 0, 0x04};
  v6.insert(v6.end(), 15, 0);
  v6.push_back(1);
  v6.insert(v6.end(), {0x00, 0x35, 'q'});
  const ParseCase cases[] = {
      {"ipv4", {0, 0, 0, 0x01, 127, 0, 0, 1, 0x1f, 0x90, 'h', 'i'}, "127.0.0.1:8080|hi"},
      {"rsv is not checked", {7, 7, 0, 0x01, 10, 0, 0, 1, 0, 53}, "10.0.0.1:53|"},
      {"domain", {0, 0, 0, 0x03, 3, 'a', '.', 'b', 0, 80, 'x'}, "a.b:80|x"},
      {"ipv6", v6, "::1:53|q"},
      {"fragment", {0, 0, 1, 0x01, 127, 0, 0, 1, 0, 80}, "drop"},
      {"too short", {0, 0, 0}, "drop"},
      {"ipv4 cut short", {0, 0, 0, 0x01, 127, 0, 0, 1, 0}, "drop"},
      {"unknown atyp", {0, 0, 0, 0x02, 1, 2, 3, 4, 0, 80}, "drop"},
      {"empty domain", {0, 0, 0, 0x03, 0, 0, 80}, "drop"},
      {"domain cut short", {0, 0, 0, 0x03, 5, 'a', 'b', 0, 80}, "drop"},
      {"domain not utf-8",
       {0, 0, 0, 0x03, 2, 'a', 0xff, 0, 80},
       "fatal:invalid utf-8 sequence in SOCKS5 domain from index 1"},
      {"oversized", oversized, "drop"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_udp_datagram(c.datagram)), c.outcome) << c.name;
}

TEST(Socks5Udp, BuildsRepliesForEveryAddressType) {
  base::Bytes out;
  const base::Bytes payload = {'o', 'k'};
  ASSERT_FALSE(build_udp_reply(out, base::Destination::ipv4(asio::ip::make_address_v4("1.2.3.4")), 53, payload));
  EXPECT_EQ(out, (base::Bytes{0, 0, 0, 0x01, 1, 2, 3, 4, 0, 53, 'o', 'k'}));
  ASSERT_FALSE(build_udp_reply(out, base::Destination::domain("ab"), 0x1234, payload));
  EXPECT_EQ(out, (base::Bytes{0, 0, 0, 0x03, 2, 'a', 'b', 0x12, 0x34, 'o', 'k'}));
  ASSERT_FALSE(build_udp_reply(out, base::Destination::ipv6(asio::ip::make_address_v6("::2")), 1, {}));
  ASSERT_EQ(out.size(), 4u + 16u + 2u);
  EXPECT_EQ(out[3], 0x04);
  EXPECT_EQ(out[19], 2);
  auto too_long = build_udp_reply(out, base::Destination::domain(std::string(256, 'a')), 1, payload);
  ASSERT_TRUE(too_long);
  EXPECT_EQ(*too_long, "domain too long for SOCKS5");
}

// Each case: the request's DST.ADDR:DST.PORT, the TCP connection's peer and
// local address, then datagram sources in order with whether each is taken.
TEST(Socks5UdpSource, TakesOneSourceFromTheClientsHost) {
  struct Case {
    const char* name;
    const char* named;
    std::uint16_t named_port;
    const char* peer;
    const char* local;
    std::vector<std::pair<const char*, bool>> sources;
  };
  const Case cases[] = {
      {"mapped peer on a dual-stack listener",
       "0.0.0.0",
       0,
       "::ffff:127.0.0.1",
       "::ffff:127.0.0.1",
       {{"127.0.0.1:5000", true}, {"127.0.0.1:5001", false}, {"127.0.0.1:5000", true}}},
      {"[::1] peer sends from IPv4 loopback", "0.0.0.0", 0, "::1", "::1", {{"127.0.0.1:5000", true}}},
      {"own non-loopback address, UDP from loopback",
       "0.0.0.0",
       0,
       "10.1.2.3",
       "10.1.2.3",
       {{"127.0.0.1:5000", true}, {"10.1.2.3:5000", false}}},
      {"own non-loopback address, UDP from it", "0.0.0.0", 0, "10.1.2.3", "10.1.2.3", {{"10.1.2.3:5000", true}}},
      {"a remote peer's host is not this one",
       "0.0.0.0",
       0,
       "10.1.2.3",
       "10.1.2.1",
       {{"127.0.0.1:5000", false}, {"10.1.2.3:5000", true}}},
      {"named port",
       "0.0.0.0",
       5002,
       "127.0.0.1",
       "127.0.0.1",
       {{"127.0.0.1:5000", false}, {"127.0.0.1:5002", true}, {"127.0.0.1:5000", false}}},
      {"named address, any port first",
       "127.0.0.2",
       0,
       "127.0.0.1",
       "127.0.0.1",
       {{"127.0.0.1:5000", false}, {"127.0.0.2:5000", true}, {"127.0.0.2:5001", false}}},
      {"named address and port",
       "127.0.0.1",
       5003,
       "::1",
       "::1",
       {{"127.0.0.1:5000", false}, {"127.0.0.1:5003", true}}},
      {"named mapped address", "::ffff:127.0.0.1", 0, "127.0.0.1", "127.0.0.1", {{"127.0.0.1:5000", true}}},
  };
  for (const auto& c : cases) {
    const auto named = asio::ip::make_address(c.named);
    const auto target = named.is_v4() ? base::Destination::ipv4(named.to_v4()) : base::Destination::ipv6(named.to_v6());
    UdpSourceFilter filter(target, c.named_port, asio::ip::make_address(c.peer), asio::ip::make_address(c.local));
    for (const auto& [text, taken] : c.sources) {
      const std::string_view t(text);
      const auto colon = t.rfind(':');
      const asio::ip::udp::endpoint from(asio::ip::make_address(std::string(t.substr(0, colon))),
                                         static_cast<std::uint16_t>(std::stoi(std::string(t.substr(colon + 1)))));
      EXPECT_EQ(filter.accept(from), taken) << c.name << ": " << text;
    }
  }
}

TEST(Socks5UdpSource, RepliesGoToTheTakenSource) {
  UdpSourceFilter filter(base::Destination::domain("client.example"), 0, asio::ip::make_address("127.0.0.1"),
                         asio::ip::make_address("127.0.0.1"));
  EXPECT_FALSE(filter.client());
  EXPECT_TRUE(filter.accept({asio::ip::make_address("127.0.0.1"), 4000}));
  EXPECT_FALSE(filter.accept({asio::ip::make_address("127.0.0.1"), 4001}));
  ASSERT_TRUE(filter.client());
  EXPECT_EQ(filter.client()->port(), 4000);
}

}  // namespace
}  // namespace vorn::client::socks5
