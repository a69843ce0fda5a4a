// A TUN UDP flow worker driven in-process: its tunnel streams come from a
// fake TunnelOpener over a real multiplexed pair whose serving side the test
// plays, its native packets go to a loopback socket that seals like the
// server. Association mode and native mode each carry datagrams both ways;
// a stream that closes before its ready answer and an oversized native
// datagram end as they must. The shared association opening keeps its
// deadline whichever caller asks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>

#include "../../cloak/stream_fixture.hpp"
#include "base/clock.hpp"
#include "base/use_tuple.hpp"
#include "client/flows/flow_board.hpp"
#include "client/game/game_policy.hpp"
#include "client/upstream_udp/tunnel_udp_association.hpp"
#include "client/tunmode/udp_flow_worker.hpp"
#include "client/upstream/tunnel_opener.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/native_udp.hpp"
#include "cloak/vflow_codec.hpp"
#include "crypto/aead.hpp"
#include "crypto/digest.hpp"
#include "crypto/uuid.hpp"
#include "base/throttled_log.hpp"
#include "cloak/wire_constants.hpp"
#include "routing/rule_sources.hpp"

namespace vorn::client {
namespace {

using asio::ip::udp;
using cloak::MuxConnection;
using cloak::MuxStream;
using namespace std::chrono_literals;

constexpr std::string_view kUuid = "6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13";
constexpr std::uint32_t kAssocId = 42;
const tun::Ipv4Endpoint kApp{0x0A070002, 50000};      // 10.7.0.2
const tun::Ipv4Endpoint kRemote{0xCB00710A, 5000};    // 203.0.113.10
const tun::Ipv4Endpoint kRealtime{0xCB00710A, 3478};  // a STUN port: realtime
// A STUN binding request: what makes a flow realtime.
const base::Bytes kStun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
std::string text(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

// Streams over the test's multiplexed pair; records which kind was asked.
class FakeTunnels final : public TunnelOpener {
 public:
  explicit FakeTunnels(MuxConnection& connection) : connection_(connection) {}

  asio::awaitable<TunnelOpenResult> open_with_fallback(std::string label, std::string id,
                                                       cloak::VflowRequest request) override {
    return open("pooled", std::move(label), std::move(id), std::move(request));
  }
  asio::awaitable<TunnelOpenResult> open_dedicated_with_fallback(std::string label, std::string id,
                                                                 cloak::VflowRequest request) override {
    return open("dedicated", std::move(label), std::move(id), std::move(request));
  }
  asio::awaitable<TunnelOpenResult> open_pooled(std::string label, std::string id,
                                                cloak::VflowRequest request) override {
    return open("pooled", std::move(label), std::move(id), std::move(request));
  }
  asio::awaitable<void> record_failure(std::string) override { co_return; }
  bool has_pool(const std::string&) const override { return true; }

  std::vector<std::string> asked;
  bool refuse_dedicated = false;

 private:
  asio::awaitable<TunnelOpenResult> open(std::string kind, std::string label, std::string id,
                                         cloak::VflowRequest request) {
    asked.push_back(kind + ":" + id);
    if (kind == "dedicated" && refuse_dedicated) co_return base::fail(label + ": no dedicated connection");
    auto encoded = cloak::encode_request(request);
    if (!encoded) co_return base::fail(label + ": " + encoded.error().message());
    auto stream = co_await connection_.open_stream(std::move(*encoded));
    if (!stream) co_return base::fail(label + ": " + stream.error().message());
    co_return TunnelStream{nullptr, std::move(*stream), {}, id};
  }
  MuxConnection& connection_;
};

// How the serving side answers a UDP_ASSOCIATE stream.
enum class Serving { Echo, Silent, Close };

// Seals replies as the server would: under the flow's key with a nonce
// prefix of its own (the channel drops its own prefix as a reflection).
class NativePeer {
 public:
  explicit NativePeer(asio::io_context& io) : socket_(io, {asio::ip::address_v4::loopback(), 0}) {
    auto uuid = *crypto::parse_uuid(kUuid);
    base::Bytes input(cloak::kNativeUdpKeyLabel.size() + uuid.size());
    std::copy(cloak::kNativeUdpKeyLabel.begin(), cloak::kNativeUdpKeyLabel.end(), input.begin());
    std::copy(uuid.begin(), uuid.end(), input.begin() + cloak::kNativeUdpKeyLabel.size());
    aead_.emplace(*crypto::AeadKey::create(crypto::AeadAlgorithm::Aes256Gcm, crypto::sha256(input)));
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  // Answers every packet with "echo:" and its payload.
  asio::awaitable<void> serve(std::vector<std::string>* seen) {
    const auto key = *cloak::derive_native_udp_key(kUuid);
    base::Bytes packet(65536);
    udp::endpoint from;
    for (std::uint64_t counter = 1;; ++counter) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(packet), from, base::use_tuple);
      if (ec) co_return;
      auto frame = cloak::open_native_udp(key, base::ByteSpan(packet.data(), n));
      if (!frame) continue;
      seen->push_back(text(frame->payload));
      const base::Bytes sealed = seal(counter, *frame, bytes("echo:" + text(frame->payload)));
      (void)co_await socket_.async_send_to(asio::buffer(sealed), from, base::use_tuple);
    }
  }
  void close() { socket_.close(); }

 private:
  base::Bytes seal(std::uint64_t counter, const cloak::DatagramFrame& to, base::Bytes payload) {
    auto frame = *cloak::encode_datagram(cloak::DatagramFrame{to.assoc_id, to.target, to.port, std::move(payload)});
    base::Bytes packet{'Q', 'Z', 'R', 'X', '1', 0x5e, 0x5e, 0x5e, 0x5e};
    for (int i = 7; i >= 0; --i) packet.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
    packet.resize(cloak::kNativeUdpOverhead + frame.size());
    std::uint8_t* out = packet.data() + cloak::kNativeUdpHeaderSize;
    EXPECT_TRUE(aead_->seal(base::ByteSpan(packet.data() + 5, 12), {}, frame, out,
                            std::span<std::uint8_t, crypto::kAeadTagSize>(out + frame.size(), crypto::kAeadTagSize)));
    return packet;
  }
  udp::socket socket_;
  std::optional<crypto::AeadKey> aead_;
};

class UdpFlowWorkerTest : public ::testing::Test {
 protected:
  UdpFlowWorkerTest() {
    auto config = std::make_shared<ClientConfig>();
    config->default_upstream = "edge";
    UpstreamConfig edge;
    edge.id = "edge";
    edge.server = "127.0.0.1:" + std::to_string(native_.port());
    edge.uuid = std::string(kUuid);
    config->upstreams.push_back(edge);
    config->native_udp_max_payload = 1200;
    config->native_udp_oversized_policy = OversizedPolicy::Drop;
    config_ = config;
  }
  ~UdpFlowWorkerTest() override {
    queue_->close();
    native_.close();
    run_until([this] { return worker_done_; });
    client_.reset();
    server_.reset();
    held_.reset();
    io_.restart();
    io_.run_for(100ms);
  }

  static cloak::MuxOptions server_options() {
    cloak::MuxOptions o;
    o.role = cloak::MuxRole::Server;
    return o;
  }

  asio::awaitable<void> serve(Serving how) {
    auto s = co_await server_->accept_stream();
    if (!s) co_return;
    auto request = co_await s->read();
    if (!request.is_data()) co_return;
    auto decoded = cloak::decode_request(request.chunk().bytes());
    EXPECT_TRUE(decoded && decoded->command == cloak::VflowCommand::UdpAssociate);
    if (how == Serving::Close) co_return;  // dropping the stream resets it
    if (how == Serving::Silent) {
      held_.emplace(std::move(*s));
      co_return;
    }
    (void)co_await s->write(*cloak::encode_control(cloak::UdpAssocReady{kAssocId}));
    for (;;) {
      auto next = co_await s->read();
      if (!next.is_data()) break;
      auto frame = cloak::decode_datagram(next.chunk().bytes());
      if (!frame) continue;
      tunnel_seen_.push_back(text(frame->payload));
      auto answer =
          cloak::DatagramFrame{frame->assoc_id, frame->target, frame->port, bytes("echo:" + text(frame->payload))};
      (void)co_await s->write(*cloak::encode_datagram(answer));
    }
  }

  // Starts the worker on its first datagram, with the game policy's settings.
  void start(Serving how, tun::Ipv4Endpoint to, base::Bytes payload, bool native = false,
             std::shared_ptr<UdpFlowLane> lane = nullptr, bool candidate = false) {
    game::GamePolicySettings settings;
    settings.native_udp_enabled = native;
    auto ctx = std::make_shared<TunContext>();
    ctx->config = config_;
    routing::RoutingConfig routing;
    routing.default_action = {"proxy", std::string("edge")};
    const std::vector<std::string> ids{"edge"};
    ctx->rules = std::move(routing::compile_rule_set(routing, ids)).value();
    ctx->tunnels = tunnels_;
    ctx->game_policy = std::make_shared<game::GamePolicy>(settings, std::make_shared<std::atomic<std::uint64_t>>(0),
                                                          base::system_clock(), [](std::string_view) {});
    reply_ = std::make_shared<tun::UdpReplySender>(io_.get_executor(), to, kApp);
    asio::co_spawn(io_, serve(how), [](std::exception_ptr) {});
    asio::co_spawn(io_, native_.serve(&native_seen_), [](std::exception_ptr) {});
    tun::UdpIngressItem first{std::move(payload), to, kApp, reply_};
    asio::co_spawn(io_, run_udp_flow_worker(ctx, queue_, std::move(first), candidate, throttled_, std::move(lane)),
                   [this](std::exception_ptr) { worker_done_ = true; });
  }

  // As the dispatcher hands a datagram on: through the lane when it takes
  // it, else onto the queue. True when the lane took it.
  bool offer(UdpFlowLane& lane, tun::Ipv4Endpoint to, base::Bytes payload) {
    tun::UdpIngressItem item{std::move(payload), to, kApp, reply_};
    if (lane.try_send(item)) return true;
    EXPECT_TRUE(queue_->try_send(asio::error_code{}, std::move(item)));
    return false;
  }

  void send(tun::Ipv4Endpoint to, base::Bytes payload) {
    ASSERT_TRUE(queue_->try_send(asio::error_code{}, tun::UdpIngressItem{std::move(payload), to, kApp, reply_}));
  }

  // The next thing the flow wrote back to the application.
  tun::UdpReplySender::Reply next_reply() {
    std::optional<tun::UdpReplySender::Reply> got;
    run_until([&] {
      return reply_->channel().try_receive([&](asio::error_code, tun::UdpReplySender::Reply r) { got = std::move(r); });
    });
    return got ? std::move(*got) : tun::UdpReplySender::Reply{};
  }

  // A hang guard, not a timing check.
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

  cloak::fixture::StreamPair pair_;
  asio::io_context& io_ = pair_.net.io;
  std::optional<MuxConnection> client_{cloak::start_mux(pair_.client(), {})};
  std::optional<MuxConnection> server_{cloak::start_mux(pair_.server(), server_options())};
  std::shared_ptr<FakeTunnels> tunnels_ = std::make_shared<FakeTunnels>(*client_);
  NativePeer native_{io_};
  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<UdpFlowQueue> queue_ = std::make_shared<UdpFlowQueue>(io_, kUdpFlowQueueCapacity);
  std::shared_ptr<tun::UdpReplySender> reply_;
  base::ThrottledLog throttled_{base::system_clock(), [](std::string_view) {}};
  std::optional<MuxStream> held_;
  std::vector<std::string> tunnel_seen_;
  std::vector<std::string> native_seen_;
  bool worker_done_ = false;
};

// The live view's entry of the newest flow to `destination`, if any.
std::optional<FlowReading> board_entry(const std::string& destination) {
  std::optional<FlowReading> found;
  for (auto& f : flow_board().flows()) {
    if (f.destination == destination && (!found || f.id > found->id)) found = std::move(f);
  }
  return found;
}

TEST_F(UdpFlowWorkerTest, AssociationCarriesDatagramsBothWays) {
  start(Serving::Echo, kRemote, bytes("first"));
  EXPECT_EQ(text(next_reply().payload), "echo:first");
  send(kRemote, bytes("second"));
  EXPECT_EQ(text(next_reply().payload), "echo:second");
  EXPECT_EQ(tunnel_seen_, (std::vector<std::string>{"first", "second"}));
  // An ordinary flow shares the pools.
  EXPECT_EQ(tunnels_->asked, (std::vector<std::string>{"pooled:edge"}));
  EXPECT_FALSE(worker_done_);
  // The live view sees the flow, on its upstream, with its payload bytes each way.
  auto entry = board_entry("203.0.113.10:5000");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, "edge");
  EXPECT_EQ(entry->bytes_sent, 11u);
  EXPECT_EQ(entry->bytes_received, 21u);
}

TEST_F(UdpFlowWorkerTest, StreamClosedBeforeReadyEndsTheFlowWithItsLine) {
  ::testing::internal::CaptureStderr();
  start(Serving::Close, kRemote, bytes("first"));
  run_until([this] { return worker_done_; });
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("tun-udp: stream closed before UdpAssocReady (target=203.0.113.10:5000)"), std::string::npos)
      << lines;
  EXPECT_FALSE(queue_->is_open());
}

TEST_F(UdpFlowWorkerTest, NativeCarriesRealtimeDatagramsOverTheSideChannel) {
  ::testing::internal::CaptureStderr();
  start(Serving::Echo, kRealtime, kStun, true);
  EXPECT_EQ(next_reply().payload, bytes("echo:" + text(kStun)));
  send(kRealtime, bytes("move"));
  EXPECT_EQ(text(next_reply().payload), "echo:move");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("tun-udp: native UDP side-channel active: assoc_id=42, client_local_port=50000, "
                       "target=203.0.113.10:3478"),
            std::string::npos)
      << lines;
  // Natively, not over the association's stream; which is dedicated.
  EXPECT_EQ(native_seen_, (std::vector<std::string>{text(kStun), "move"}));
  EXPECT_TRUE(tunnel_seen_.empty());
  auto entry = board_entry("203.0.113.10:3478");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->bytes_sent, kStun.size() + 4);
  EXPECT_EQ(entry->bytes_received, kStun.size() + 5 + 9);
  EXPECT_EQ(tunnels_->asked, (std::vector<std::string>{"dedicated:edge"}));
}

TEST_F(UdpFlowWorkerTest, OversizedNativeDatagramGetsFragmentationNeededOnce) {
  start(Serving::Echo, kRealtime, kStun, true);
  (void)next_reply();
  send(kRealtime, base::Bytes(1400, 'x'));
  send(kRealtime, base::Bytes(1400, 'y'));
  send(kRealtime, bytes("small"));
  const auto signal = next_reply();
  EXPECT_EQ(signal.next_hop_mtu, 1228);
  EXPECT_EQ(signal.oversized_length, 1400u);
  // The second within 500 ms gets no second message; the small one passes.
  EXPECT_EQ(text(next_reply().payload), "echo:small");
  EXPECT_EQ(native_seen_.size(), 2u);
}

// The lane sends past the queue only while the flow has nothing queued: the
// first datagram starts the worker, one the lane cannot take (oversized,
// for the worker's own check) goes on the queue and those after it follow
// it there, so the server sees the application's order.
TEST_F(UdpFlowWorkerTest, NativeLaneKeepsTheFlowsOrder) {
  auto config = std::make_shared<ClientConfig>(*config_);
  config->native_udp_oversized_policy = OversizedPolicy::Log;
  config_ = config;
  auto lane = std::make_shared<UdpFlowLane>();
  start(Serving::Echo, kRealtime, kStun, true, lane);
  EXPECT_FALSE(offer(*lane, kRealtime, bytes("early")));  // the flow has no path yet
  EXPECT_EQ(next_reply().payload, bytes("echo:" + text(kStun)));
  EXPECT_EQ(text(next_reply().payload), "echo:early");
  EXPECT_TRUE(offer(*lane, kRealtime, bytes("a")));
  EXPECT_FALSE(offer(*lane, kRealtime, base::Bytes(1300, 'x')));
  EXPECT_FALSE(offer(*lane, kRealtime, bytes("b")));
  EXPECT_FALSE(offer(*lane, kRealtime, bytes("c")));
  run_until([this] { return native_seen_.size() == 6; });
  EXPECT_EQ(native_seen_, (std::vector<std::string>{text(kStun), "early", "a", std::string(1300, 'x'), "b", "c"}));
  // Drained, the flow opens its lane again.
  run_until([&] { return lane->waiting(); });
  EXPECT_TRUE(offer(*lane, kRealtime, bytes("d")));
  run_until([this] { return native_seen_.size() == 7; });
  EXPECT_EQ(native_seen_.back(), "d");
  auto entry = board_entry("203.0.113.10:3478");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->bytes_sent, kStun.size() + 5 + 1 + 1300 + 1 + 1 + 1);
}

// A game's peer-to-peer candidate flow: what it sends to a relay goes by
// the lane; what it sends to a peer is steered by the worker.
TEST_F(UdpFlowWorkerTest, NativeLaneTakesACandidatesRelayDatagramsOnly) {
  auto lane = std::make_shared<UdpFlowLane>();
  start(Serving::Echo, kRealtime, kStun, true, lane, true);
  EXPECT_EQ(next_reply().payload, bytes("echo:" + text(kStun)));
  run_until([&] { return lane->waiting(); });
  EXPECT_TRUE(offer(*lane, kRealtime, bytes("relay")));
  EXPECT_EQ(text(next_reply().payload), "echo:relay");
  EXPECT_FALSE(offer(*lane, kRemote, bytes("peer")));
  run_until([this] { return native_seen_.size() == 2; });
  EXPECT_EQ(native_seen_, (std::vector<std::string>{text(kStun), "relay"}));
}

TEST(TunnelUdpAssociationOpen, EveryCallerKeepsTheReadyDeadline) {
  cloak::fixture::StreamPair pair;
  std::optional<MuxConnection> client{cloak::start_mux(pair.client(), {})};
  cloak::MuxOptions server_options;
  server_options.role = cloak::MuxRole::Server;
  std::optional<MuxConnection> server{cloak::start_mux(pair.server(), server_options)};
  FakeTunnels tunnels(*client);
  tunnels.refuse_dedicated = true;
  std::optional<MuxStream> silent;
  asio::co_spawn(
      pair.net.io,
      [&]() -> asio::awaitable<void> {
        silent = co_await server->accept_stream();
        if (silent) (void)co_await silent->read();  // the request, never answered
      },
      [](std::exception_ptr) {});
  std::optional<UdpAssociationOpenFailure::Stage> stage;
  const UdpAssociationPolicy policy{UdpAssociationPolicy::Streams::DedicatedThenPooled, 200ms};
  const TunnelUdpAssociation::Labels labels{"dedicated", "pooled", "test"};
  asio::co_spawn(
      pair.net.io,
      [&]() -> asio::awaitable<void> {
        auto opened = co_await TunnelUdpAssociation::open(&tunnels, "edge", policy, labels);
        stage = opened ? std::nullopt : std::optional(opened.error().stage);
        silent.reset();
      },
      [](std::exception_ptr) {});
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!stage && std::chrono::steady_clock::now() < give_up) {
    pair.net.io.restart();
    pair.net.io.run_for(5ms);
  }
  client.reset();
  server.reset();
  pair.net.io.restart();
  pair.net.io.run_for(50ms);
  ASSERT_TRUE(stage);
  EXPECT_EQ(*stage, UdpAssociationOpenFailure::Stage::TimedOut);
  // Refused a connection of its own, it fell back to the pools.
  EXPECT_EQ(tunnels.asked, (std::vector<std::string>{"dedicated:edge", "pooled:edge"}));
}

}  // namespace
}  // namespace vorn::client
