// The ingress loop over in-memory adapter queues: what it does with UDP
// datagrams (which are served, which dropped and counted, replies and their
// size cap), connections handed to the accept queue and served through
// TunTcpStream, and its end when the adapter goes away.
#include "tun/ingress_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "tun/tun_tcp_stream.hpp"
#include "tun/udp_flows.hpp"

namespace vorn::tun {
namespace {

using namespace tcp_flag;
using namespace std::chrono_literals;

const Ipv4Endpoint kApp{0x0A070002, 50000};     // 10.7.0.2
const Ipv4Endpoint kRemote{0x5DB8D822, 27015};  // 93.184.216.34

constexpr Ipv4Address address(int a, int b, int c, int d) {
  return static_cast<Ipv4Address>((a << 24) | (b << 16) | (c << 8) | d);
}

std::uint64_t dropped_count() { return base::transport_counters().get(base::Counter::tun_udp_ingress_dropped); }

class IngressLoopTest : public ::testing::Test {
 protected:
  IngressLoopTest() { asio::co_spawn(io_, loop(), asio::detached); }
  ~IngressLoopTest() override {
    inbound_.close();
    run_until([this] { return ended_.has_value(); });
  }

  asio::awaitable<void> loop() {
    IngressQueues queues{inbound_, outbound_, accept_, udp_};
    ended_ = co_await run_ingress_loop(queues, 1500, base::system_clock());
  }

  // Runs the loop until `done` holds (asked once per turn: it may take
  // from a queue); a hang guard, not a timing check.
  void run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      io_.run_for(5ms);
      held = done();
    }
    ASSERT_TRUE(held);
  }

  void from_app(base::Bytes datagram) {
    ASSERT_TRUE(inbound_.try_send(asio::error_code{}, platform::make_tun_packet(std::move(datagram))));
  }

  // The next packet the loop handed to the adapter.
  base::Bytes to_app() {
    platform::TunPacket packet;
    run_until([&] {
      return outbound_.try_receive([&](asio::error_code, platform::TunPacket p) { packet = std::move(p); }) && packet;
    });
    return packet ? *packet : base::Bytes{};
  }

  asio::io_context io_;
  PacketChannel inbound_{io_, 64};
  PacketChannel outbound_{io_, 64};
  AcceptChannel accept_{io_, kAcceptQueueCapacity};
  UdpIngressChannel udp_{io_, 4};
  std::optional<std::string> ended_;
};

TEST_F(IngressLoopTest, ServesUdpAndDropsWhatThePolicyDrops) {
  struct Case {
    const char* name;
    Ipv4Endpoint to;
    bool served;
    bool counted;
  };
  const Case cases[] = {
      {"unicast", kRemote, true, false},
      {"SSDP multicast", {address(239, 255, 255, 250), 1900}, false, true},
      {"multicast, any port", {address(224, 0, 0, 1), 9999}, false, true},
      {"mDNS port on a unicast address", {address(8, 8, 4, 4), 5353}, false, true},
      {"Steam local discovery", {address(192, 168, 1, 9), 27036}, false, true},
      {"default subnet broadcast", {address(10, 7, 0, 255), 4000}, false, true},
      {"limited broadcast", {address(255, 255, 255, 255), 4000}, false, true},
      {"loopback", {address(127, 0, 0, 1), 4000}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = dropped_count();
    const base::Bytes payload = {1, 2, 3};
    from_app(build_udp_datagram(kApp, c.to, payload));
    // A served datagram after it shows the first has been dealt with.
    from_app(build_udp_datagram(kApp, kRemote, payload));
    std::vector<UdpIngressItem> items;
    run_until([&] {
      udp_.try_receive([&](asio::error_code, UdpIngressItem item) { items.push_back(std::move(item)); });
      return !items.empty() && items.back().destination == kRemote && (items.size() == 2 || !c.served);
    });
    ASSERT_EQ(items.size(), c.served ? 2u : 1u);
    EXPECT_EQ(items.front().destination, c.served ? c.to : kRemote);
    EXPECT_EQ(items.front().source, kApp);
    EXPECT_EQ(items.front().payload, payload);
    EXPECT_EQ(dropped_count() - before, c.counted ? 1u : 0u);
  }
}

TEST_F(IngressLoopTest, RepliesComeFromTheRemoteAndAreCutToOneDatagram) {
  from_app(build_udp_datagram(kApp, kRemote, base::Bytes{9}));
  std::optional<UdpIngressItem> item;
  run_until([&] { return udp_.try_receive([&](asio::error_code, UdpIngressItem i) { item = std::move(i); }); });
  ASSERT_TRUE(item && item->reply);
  // The same four-tuple shares the flow and its reply sender.
  from_app(build_udp_datagram(kApp, kRemote, base::Bytes{10}));
  std::optional<UdpIngressItem> second;
  run_until([&] { return udp_.try_receive([&](asio::error_code, UdpIngressItem i) { second = std::move(i); }); });
  EXPECT_EQ(second->reply, item->reply);

  for (std::size_t size : {std::size_t{5}, std::size_t{70000}}) {
    base::Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_TRUE(item->reply->send(payload));
    const base::Bytes datagram = to_app();
    const auto ip = parse_ipv4(datagram);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->source, kRemote.address);
    EXPECT_EQ(ip->destination, kApp.address);
    const auto udp = parse_udp(ip->payload);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->source_port, kRemote.port);
    EXPECT_EQ(udp->destination_port, kApp.port);
    const std::size_t kept = std::min(size, kMaxUdpReplyPayload);
    ASSERT_EQ(udp->payload.size(), kept);
    EXPECT_TRUE(std::equal(udp->payload.begin(), udp->payload.end(), payload.begin()));
  }
}

std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST_F(IngressLoopTest, FullUdpQueueDropsAndCounts) {
  const std::uint64_t before = dropped_count();
  ::testing::internal::CaptureStderr();
  // The test's UDP queue holds 4; nobody takes from it. A burst says so once.
  for (int i = 0; i < 60; ++i) from_app(build_udp_datagram(kApp, kRemote, base::Bytes{static_cast<std::uint8_t>(i)}));
  run_until([&] { return dropped_count() - before == 56; });
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(lines, "tun-udp: ingress queue full, datagram dropped: no available capacity\n"), 1u) << lines;
  std::vector<std::uint8_t> kept;
  while (udp_.try_receive([&](asio::error_code, UdpIngressItem item) { kept.push_back(item.payload.at(0)); })) {
  }
  EXPECT_EQ(kept, (std::vector<std::uint8_t>{0, 1, 2, 3}));
}

// Broadcast and multicast are dropped with one line per burst, not silently
// and not one per datagram.
TEST_F(IngressLoopTest, LocalDiscoveryDropsAreSaidThrottled) {
  const std::uint64_t before = dropped_count();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    from_app(build_udp_datagram(kApp, {address(239, 255, 255, 250), 1900}, base::Bytes{1}));
    from_app(build_udp_datagram(kApp, {address(255, 255, 255, 255), 4000}, base::Bytes{2}));
  }
  run_until([&] { return dropped_count() - before == 40; });
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(lines, "tun-udp: drop local discovery/broadcast packet to 239.255.255.250:1900\n"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "tun-udp: drop local discovery/broadcast packet to "), 1u) << lines;
}

TEST_F(IngressLoopTest, MalformedAndForeignPacketsAreIgnored) {
  base::Bytes fragment = build_udp_datagram(kApp, kRemote, base::Bytes{1});
  fragment[6] |= 0x20;  // more fragments
  base::Bytes icmp = build_udp_datagram(kApp, kRemote, base::Bytes{1});
  icmp[9] = kProtocolIcmp;
  const base::Bytes ipv6 = {0x60, 0, 0, 0, 0, 8, 17, 64};
  for (base::Bytes packet : {fragment, icmp, ipv6, base::Bytes{}, base::Bytes{0x45}}) from_app(packet);
  from_app(build_udp_datagram(kApp, kRemote, base::Bytes{7}));
  std::vector<UdpIngressItem> items;
  run_until([&] {
    udp_.try_receive([&](asio::error_code, UdpIngressItem item) { items.push_back(std::move(item)); });
    return !items.empty();
  });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, base::Bytes{7});
  platform::TunPacket nothing;
  EXPECT_FALSE(outbound_.try_receive([&](asio::error_code, platform::TunPacket p) { nothing = std::move(p); }));
}

// What a sending system with a 1420-byte MTU makes of a 4,000-byte datagram,
// handed over last piece first: one datagram reaches the UDP queue.
TEST_F(IngressLoopTest, FragmentedDatagramIsServedWhole) {
  base::Bytes payload(4000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  const base::Bytes whole = build_udp_datagram(kApp, kRemote, payload);
  const std::size_t length = whole.size() - 20;
  std::vector<base::Bytes> pieces;
  for (std::size_t begin = 0; begin < length; begin += 1400) {
    const std::size_t end = std::min(length, begin + 1400);
    base::Bytes piece(20 + end - begin);
    std::copy_n(whole.begin(), 20, piece.begin());
    std::copy(whole.begin() + 20 + begin, whole.begin() + 20 + end, piece.begin() + 20);
    piece[2] = static_cast<std::uint8_t>(piece.size() >> 8);
    piece[3] = static_cast<std::uint8_t>(piece.size());
    piece[5] = 7;  // identification
    const auto field = static_cast<std::uint16_t>((end == length ? 0 : 0x2000) | begin / 8);
    piece[6] = static_cast<std::uint8_t>(field >> 8);
    piece[7] = static_cast<std::uint8_t>(field);
    pieces.push_back(std::move(piece));
  }
  ASSERT_EQ(pieces.size(), 3u);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) from_app(*it);
  std::optional<UdpIngressItem> item;
  run_until([&] { return udp_.try_receive([&](asio::error_code, UdpIngressItem i) { item = std::move(i); }); });
  EXPECT_EQ(item->payload, payload);
  EXPECT_EQ(item->destination, kRemote);
  EXPECT_EQ(item->source, kApp);
}

// The application's side of one connection, segments built by hand.
struct AppTcp {
  std::uint32_t seq = 5000;
  std::uint32_t ack = 0;
  base::Bytes segment(std::uint8_t flags, base::ByteSpan payload = {}) {
    TcpSegment s{kApp, kRemote, seq, ack, flags, payload, std::nullopt, std::nullopt};
    if (flags & kSyn) s.mss = 1460;
    return build_tcp_segment(s);
  }
};

asio::awaitable<void> serve_echo(TunTcpStream& stream, std::string& got, bool& done) {
  std::array<std::uint8_t, 4> buffer;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), base::use_tuple);
    if (ec) break;
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  const std::string answer = "echo:" + got;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), base::use_tuple);
  EXPECT_FALSE(ec);
  asio::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
  done = true;
}

// Connects `app`: SYN, the SYN-ACK, and the ACK that makes the offer (none before it).
TEST_F(IngressLoopTest, AcceptedConnectionIsServedThroughTunTcpStream) {
  AppTcp app;
  from_app(app.segment(kSyn));
  const auto syn_ack = to_app();
  const auto tcp = parse_tcp(parse_ipv4(syn_ack)->payload);
  ASSERT_EQ(tcp->flags, kSyn | kAck);
  EXPECT_EQ(tcp->acknowledgement, 5001u);
  EXPECT_FALSE(accept_.try_receive([](asio::error_code, AcceptedConnection) {})) << "offered before the handshake";
  app.seq = 5001;
  app.ack = tcp->sequence + 1;
  from_app(app.segment(kAck));
  std::optional<AcceptedConnection> accepted;
  run_until(
      [&] { return accept_.try_receive([&](asio::error_code, AcceptedConnection c) { accepted = std::move(c); }); });
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->application, kApp);
  EXPECT_EQ(accepted->remote, kRemote);

  TunTcpStream stream(io_.get_executor(), accepted->pipe);
  std::string got;
  bool done = false;
  asio::co_spawn(io_, serve_echo(stream, got, done), asio::detached);

  const std::string request = "hello, tunnel";  // longer than the reader's buffer
  from_app(app.segment(kAck | kPsh | kFin,
                       base::ByteSpan(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  run_until([&] { return done; });
  EXPECT_EQ(got, request);
  // ACK of the data, ACK of the FIN, then the answer and our FIN.
  std::string answer;
  bool fin = false;
  while (!fin) {
    const base::Bytes packet = to_app();
    const auto segment = parse_tcp(parse_ipv4(packet)->payload);
    ASSERT_TRUE(segment);
    answer.append(segment->payload.begin(), segment->payload.end());
    fin = segment->flags & kFin;
  }
  EXPECT_EQ(answer, "echo:" + request);
}

// Nobody takes connections any more: the handshake completes and the
// application is reset at once.
TEST_F(IngressLoopTest, ClosedAcceptQueueResetsTheFlowAtItsHandshake) {
  accept_.close();
  AppTcp app;
  from_app(app.segment(kSyn));
  const auto syn_ack = parse_tcp(parse_ipv4(to_app())->payload);
  ASSERT_EQ(syn_ack->flags, kSyn | kAck);
  app.seq = 5001;
  app.ack = syn_ack->sequence + 1;
  from_app(app.segment(kAck));
  const auto reset = parse_tcp(parse_ipv4(to_app())->payload);
  EXPECT_EQ(reset->flags, kRst | kAck);
  EXPECT_EQ(reset->sequence, app.ack);
}

TEST_F(IngressLoopTest, AdapterGoneEndsTheLoopAndEveryFlow) {
  AppTcp app;
  from_app(app.segment(kSyn));
  const auto syn_ack = parse_tcp(parse_ipv4(to_app())->payload);
  app.seq = 5001;
  app.ack = syn_ack->sequence + 1;
  from_app(app.segment(kAck));
  std::optional<AcceptedConnection> accepted;
  run_until(
      [&] { return accept_.try_receive([&](asio::error_code, AcceptedConnection c) { accepted = std::move(c); }); });
  from_app(build_udp_datagram(kApp, kRemote, base::Bytes{1}));
  std::optional<UdpIngressItem> item;
  run_until([&] { return udp_.try_receive([&](asio::error_code, UdpIngressItem i) { item = std::move(i); }); });

  inbound_.close();
  run_until([&] { return ended_.has_value(); });
  EXPECT_EQ(*ended_, "tun adapter closed");
  std::uint8_t byte = 0;
  const std::span<std::uint8_t> spans[] = {std::span<std::uint8_t>(&byte, 1)};
  std::size_t n = 0;
  EXPECT_EQ(accepted->pipe->read(spans, n), TcpFlowPipe::ReadResult::End);
  EXPECT_FALSE(item->reply->is_open());
  EXPECT_FALSE(item->reply->send(base::Bytes{1}));
}

TEST(UdpFlowTable, IdleFlowsGoAtTheSweepAndComeBackNew) {
  struct Reply {
    bool open = true;
    bool is_open() const { return open; }
    void close() { open = false; }
  };
  base::ManualClock clock;
  UdpFlowTable<Reply> table;
  int made = 0;
  auto make = [&made] {
    ++made;
    return std::make_shared<Reply>();
  };
  const FourTuple a{kApp, kRemote};
  const FourTuple b{kApp, {kRemote.address, 27016}};
  auto first = table.touch(a, clock.now(), make);
  clock.advance(50s);
  table.touch(b, clock.now(), make);
  EXPECT_EQ(table.touch(a, clock.now(), make), first);  // refreshed, not replaced
  clock.advance(65s);                                   // a silent since 65 s, b since 115 s
  table.touch(b, clock.now(), make);
  EXPECT_EQ(made, 2);
  table.sweep(clock.now());
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(first->is_open());
  auto again = table.touch(a, clock.now(), make);
  EXPECT_NE(again, first);
  EXPECT_EQ(made, 3);
  // A flow whose reply side closed is replaced by its next datagram and
  // swept without one.
  again->close();
  EXPECT_NE(table.touch(a, clock.now(), make), again);
  EXPECT_EQ(made, 4);
}

}  // namespace
}  // namespace vorn::tun
