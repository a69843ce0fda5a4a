// The client end of the native UDP side channel: where packets go, a round
// trip through the real vorn-server, and what a reply must be to come out of
// receive(): from the server, authentic, for our association, not our own
// packet sent back, and never twice.
#include "client/upstream_udp/native_udp_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "cloak/vflow_codec.hpp"
#include "cloak/wire_constants.hpp"
#include "crypto/aead.hpp"
#include "crypto/digest.hpp"
#include "crypto/uuid.hpp"
#include "event_loop.hpp"
#include "wine.hpp"

#ifndef _WIN32
#include "tunnel_peers.hpp"
#include "udp_association.hpp"
#endif

namespace vorn::client {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::string_view kUuid = "6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13";
constexpr auto kHangGuard = 60s;

base::Bytes bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }
std::string text(base::ByteSpan b) { return std::string(b.begin(), b.end()); }
base::Destination loopback() { return base::Destination::ipv4(asio::ip::address_v4::loopback()); }

template <typename T>
T wait(std::future<T> future) {
  if (future.wait_for(kHangGuard) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

// ---------------------------------------------------------------------------
// native_udp_endpoint

UpstreamConfig upstream(std::string id, std::string server, std::vector<base::SocketAddress> pinned = {}) {
  UpstreamConfig u;
  u.id = std::move(id);
  u.server = std::move(server);
  u.uuid = std::string(kUuid);
  u.pinned_addresses = std::move(pinned);
  return u;
}

TEST(NativeUdpEndpoint, FirstPinnedIpv4ElseTheServerLiteral) {
  const auto v6 = asio::ip::make_address("2001:db8::1");
  const auto v4a = asio::ip::make_address("192.0.2.7");
  const auto v4b = asio::ip::make_address("192.0.2.8");
  ClientConfig config;
  config.upstreams = {
      upstream("pinned", "vpn.example.com:8443", {{v6, 8443}, {v4a, 8443}, {v4b, 8443}}),
      upstream("literal", "198.51.100.4:9000"),
      upstream("default-port", "198.51.100.5"),
      upstream("name", "vpn.example.com:8443"),
      upstream("v6-only", "[2001:db8::2]:443", {{v6, 443}}),
  };
  struct Case {
    std::string_view id;
    std::string expected;  // "a.b.c.d:port" or the error text
  };
  const Case cases[] = {
      {"pinned", "192.0.2.7:8443"},
      {"literal", "198.51.100.4:9000"},
      {"default-port", "198.51.100.5:443"},
      {"name", "native UDP: upstream has no IPv4 address"},
      {"v6-only", "native UDP: upstream has no IPv4 address"},
      {"missing", "native UDP: no upstream `missing` in config"},
  };
  for (const auto& c : cases) {
    auto endpoint = native_udp_endpoint(config, c.id);
    const std::string got =
        endpoint ? endpoint->address().to_string() + ":" + std::to_string(endpoint->port()) : endpoint.error();
    EXPECT_EQ(got, c.expected) << c.id;
  }
}

// ---------------------------------------------------------------------------
// A loopback socket playing the server: it seals with a nonce prefix and
// counter of the test's choosing, under the same key as the channel.

class FakeServer {
 public:
  explicit FakeServer(asio::any_io_executor executor) : socket_(executor, {asio::ip::address_v4::loopback(), 0}) {
    auto uuid = *crypto::parse_uuid(kUuid);
    base::Bytes input(cloak::kNativeUdpKeyLabel.begin(), cloak::kNativeUdpKeyLabel.end());
    input.insert(input.end(), uuid.begin(), uuid.end());
    const auto key = crypto::sha256(input);
    aead_.emplace(*crypto::AeadKey::create(crypto::AeadAlgorithm::Aes256Gcm, key));
  }

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  base::Bytes seal(std::uint32_t prefix, std::uint64_t counter, std::uint32_t assoc_id, std::string_view payload) {
    auto frame = *cloak::encode_datagram(cloak::DatagramFrame{assoc_id, loopback(), kSourcePort, bytes(payload)});
    base::Bytes packet{'Q', 'Z', 'R', 'X', '1'};
    for (int i = 3; i >= 0; --i) packet.push_back(static_cast<std::uint8_t>(prefix >> (8 * i)));
    for (int i = 7; i >= 0; --i) packet.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
    packet.resize(cloak::kNativeUdpOverhead + frame.size());
    std::uint8_t* out = packet.data() + cloak::kNativeUdpHeaderSize;
    EXPECT_TRUE(aead_->seal(base::ByteSpan(packet.data() + 5, 12), {}, frame, out,
                            std::span<std::uint8_t, crypto::kAeadTagSize>(out + frame.size(), crypto::kAeadTagSize)));
    return packet;
  }

  void send_to(const udp::endpoint& to, const base::Bytes& packet) { socket_.send_to(asio::buffer(packet), to); }

  // The next packet the channel sent here.
  base::Bytes receive() {
    base::Bytes packet(65536);
    packet.resize(wait(socket_.async_receive(asio::buffer(packet), asio::use_future)));
    return packet;
  }

  static constexpr std::uint16_t kSourcePort = 27015;

 private:
  udp::socket socket_;
  std::optional<crypto::AeadKey> aead_;
};

class NativeUdpChannelTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kAssoc = 7;
  static constexpr std::uint32_t kServerPrefix = 0x5e5e5e5e;

  NativeUdpChannelTest() : server(loop.executor()) {
    auto opened = NativeUdpChannel::open(loop.executor(), server.endpoint(), kUuid);
    if (!opened) throw std::runtime_error(opened.error());
    channel = std::move(*opened);
  }
  ~NativeUdpChannelTest() override {
    std::promise<void> done;
    asio::post(loop.executor(), [&] {
      channel.reset();
      done.set_value();
    });
    wait(done.get_future());
  }

  // The payload of the next reply receive() gives, or its error's text.
  std::string next_reply() {
    return wait(asio::co_spawn(loop.executor(), reply_text(channel.get()), asio::use_future));
  }
  static asio::awaitable<std::string> reply_text(NativeUdpChannel* channel) {
    auto reply = co_await channel->receive(kAssoc);
    if (!reply) co_return "error: " + reply.error().message();
    if (reply->source != loopback() || reply->port != FakeServer::kSourcePort) co_return "wrong source";
    co_return text(reply->payload);
  }
  std::optional<std::string> send(std::string_view payload) {
    return wait(asio::co_spawn(
        loop.executor(), channel->send(kAssoc, loopback(), FakeServer::kSourcePort, bytes(payload)), asio::use_future));
  }
  udp::endpoint channel_address() const { return {asio::ip::address_v4::loopback(), channel->local_endpoint().port()}; }

  test::EventLoop loop;
  FakeServer server;
  std::unique_ptr<NativeUdpChannel> channel;
};

TEST_F(NativeUdpChannelTest, SendsOneSealedFrameFromItsOwnPortToTheServer) {
  ASSERT_EQ(send("hello"), std::nullopt);
  const auto packet = server.receive();
  auto frame = cloak::open_native_udp(*cloak::derive_native_udp_key(kUuid), packet);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->assoc_id, kAssoc);
  EXPECT_EQ(frame->target, loopback());
  EXPECT_EQ(frame->port, FakeServer::kSourcePort);
  EXPECT_EQ(text(frame->payload), "hello");
  EXPECT_NE(channel->local_endpoint().port(), 0);
  EXPECT_EQ(channel->server(), server.endpoint());
}

TEST_F(NativeUdpChannelTest, DropsAndCountsWhatIsNotAnAuthenticReplyForItsAssociation) {
  ASSERT_EQ(send("ours"), std::nullopt);
  const auto own = server.receive();
  auto forged = server.seal(kServerPrefix, 1, kAssoc, "forged");
  forged[forged.size() - 1] ^= 1;
  auto truncated = server.seal(kServerPrefix, 2, kAssoc, "short");
  truncated.resize(20);
  const base::Bytes bad[] = {
      forged,                                          // the tag does not match
      truncated,                                       // too short to hold a tag
      server.seal(kServerPrefix, 3, kAssoc + 1, "x"),  // another association
      own,                                             // our own packet, sent back
  };
  for (const auto& packet : bad) server.send_to(channel_address(), packet);
  server.send_to(channel_address(), server.seal(kServerPrefix, 4, kAssoc, "good"));
  EXPECT_EQ(next_reply(), "good");
  EXPECT_EQ(channel->dropped(), std::size(bad));
}

TEST_F(NativeUdpChannelTest, EachReplyComesOutOnceEvenWhenLateOrResent) {
  const auto fifth = server.seal(kServerPrefix, 5, kAssoc, "fifth");
  const auto fourth = server.seal(kServerPrefix, 4, kAssoc, "fourth");
  // The same counter under another sender prefix is another packet.
  const auto other_sender = server.seal(kServerPrefix + 1, 5, kAssoc, "other sender");
  const auto sixth = server.seal(kServerPrefix, 6, kAssoc, "sixth");
  // Sent in this order; the repeats never come out.
  for (const auto* packet : {&fifth, &fifth, &fourth, &fifth, &fourth, &other_sender, &sixth, &sixth})
    server.send_to(channel_address(), *packet);
  for (const char* expected : {"fifth", "fourth", "other sender", "sixth"}) EXPECT_EQ(next_reply(), expected);
  // A forged copy with a fresh counter does not move the window: the
  // genuine packet with that counter still comes through.
  auto forged = server.seal(kServerPrefix, 100, kAssoc, "forged");
  forged.back() ^= 1;
  server.send_to(channel_address(), forged);
  server.send_to(channel_address(), server.seal(kServerPrefix, 100, kAssoc, "hundredth"));
  EXPECT_EQ(next_reply(), "hundredth");
  // The four repeats and the forgery.
  EXPECT_EQ(channel->dropped(), 5u);
}

TEST_F(NativeUdpChannelTest, IgnoresPacketsFromAnyOtherAddress) {
  FakeServer stranger(loop.executor());
  stranger.send_to(channel_address(), stranger.seal(kServerPrefix, 1, kAssoc, "stranger"));
  server.send_to(channel_address(), server.seal(kServerPrefix, 2, kAssoc, "server"));
  EXPECT_EQ(next_reply(), "server");
}

TEST_F(NativeUdpChannelTest, CloseEndsAWaitingReceive) {
  auto pending = asio::co_spawn(loop.executor(), reply_text(channel.get()), asio::use_future);
  asio::post(loop.executor(), [this] { channel->close(); });
  const std::string ended = wait(std::move(pending));
  if (vorn::test::running_under_wine()) {
    EXPECT_EQ(ended.rfind("error: ", 0), 0u) << ended;  // Wine reports the close with an error of its own
  } else {
    EXPECT_EQ(ended, "error: " + asio::error_code(asio::error::operation_aborted).message());
  }
}

TEST(NativeUdpChannelOpen, RefusesAnInvalidUuid) {
  test::EventLoop loop;
  auto opened = NativeUdpChannel::open(loop.executor(), {asio::ip::address_v4::loopback(), 9}, "not-a-uuid");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), crypto::InvalidUuid::kMessage);
}

// ---------------------------------------------------------------------------
// The real vorn-server: an association opened over a tunnel connection, then
// its datagrams through the side channel to a UDP echo target and back.

#ifndef _WIN32

using Association = test::OpenedAssociation;

// Sends each payload natively to the echo target and reads its reply.
asio::awaitable<std::string> echo_natively(NativeUdpChannel* channel, std::uint32_t assoc_id, udp::endpoint echo,
                                           std::vector<std::string> payloads) {
  std::string out;
  for (const auto& payload : payloads) {
    const base::Bytes datagram = bytes(payload);
    if (auto error = co_await channel->send(assoc_id, loopback(), echo.port(), datagram)) co_return *error;
    auto reply = co_await channel->receive(assoc_id);
    if (!reply) co_return reply.error().message();
    if (reply->source != loopback() || reply->port != echo.port()) co_return "reply from another source";
    out += text(reply->payload) + ";";
  }
  co_return out;
}

asio::awaitable<int> release(Association association) {
  association.stream.reset();
  co_return 0;
}

TEST(NativeUdpChannelWithServer, DatagramsRoundTripThroughTheSideChannel) {
  test::ServerUnderTest server(test::ServerMode::Standard);
  test::ClientSide client;
  auto dialed = client.run(test::dial(server.params(), true));
  ASSERT_EQ(dialed.error, "");
  auto association = client.run(test::open_udp_association(*dialed.mux));
  ASSERT_EQ(association.error, "");

  ClientConfig config;
  config.upstreams = {upstream("up", "127.0.0.1:" + std::to_string(server.port()))};
  auto endpoint = native_udp_endpoint(config, "up");
  ASSERT_TRUE(endpoint) << endpoint.error();
  auto opened = NativeUdpChannel::open(client.io().get_executor(), *endpoint, test::kUser);
  ASSERT_TRUE(opened) << opened.error();
  auto& channel = *opened;
  const std::string big(1200, 'g');
  EXPECT_EQ(client.run(echo_natively(channel.get(), association.id, client.udp_echo(), {"one", "two", big})),
            "one;two;" + big + ";");
  EXPECT_EQ(channel->dropped(), 0u);
  channel.reset();
  client.run(release(std::move(association)));
}

#endif

}  // namespace
}  // namespace vorn::client
