// vorn-server end to end, in both handshake modes: the capability exchange
// and heartbeats, many Connect streams checked byte for byte, resets and
// half-close, UDP associations over the stream and over native UDP, and
// native UDP packets sent again.
#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <random>

#include <asio/experimental/awaitable_operators.hpp>

#include "cloak/caps_negotiation.hpp"
#include "cloak/mux_stream.hpp"
#include "cloak/native_udp.hpp"
#include "cloak/native_udp_probe.hpp"
#include "cloak/replay_window.hpp"
#include "cloak/vflow_codec.hpp"
#include "crypto/uuid.hpp"
#include "tunnel_peers.hpp"
#include "udp_association.hpp"

namespace vorn::test {
namespace {

using namespace asio::experimental::awaitable_operators;

base::Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  base::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

asio::awaitable<std::string> write_all(cloak::MuxStream& stream, base::ByteSpan data) {
  for (std::size_t at = 0; at < data.size(); at += 16384) {
    auto st = co_await stream.write(data.subspan(at, std::min<std::size_t>(16384, data.size() - at)));
    if (!st) co_return st.error().message();
  }
  auto st = co_await stream.shutdown_write();
  co_return st ? "" : st.error().message();
}

// Everything until the end of the stream, or the error text.
asio::awaitable<std::string> read_all(cloak::MuxStream& stream, base::Bytes& out) {
  for (;;) {
    auto chunk = co_await stream.read();
    if (chunk.is_reset()) co_return chunk.error().message();
    if (chunk.is_end()) co_return "";
    auto bytes = chunk.chunk().bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
}

// Sends `data` through the tunnel to the echo target, the first KiB of it
// as the request's initial data; "ok" when every byte came back in order.
asio::awaitable<std::string> echo_through(cloak::MuxConnection mux, asio::ip::tcp::endpoint target, base::Bytes data) {
  base::Bytes initial(data.begin(), data.begin() + 1024);
  auto stream = co_await mux.open_stream(connect_request(loopback_v4(), target.port(), std::move(initial)));
  if (!stream) co_return stream.error().message();
  base::Bytes back;
  const base::ByteSpan rest = base::ByteSpan(data).subspan(1024);
  auto [wrote, read] = co_await (write_all(*stream, rest) && read_all(*stream, back));
  if (!wrote.empty() || !read.empty()) co_return wrote + read;
  if (back != data)
    co_return "echo differs: " + std::to_string(back.size()) + " of " + std::to_string(data.size()) + " bytes";
  co_return "ok";
}

// Opens a stream, writes `data`, closes the write side and reads to the end.
asio::awaitable<std::string> exchange(cloak::MuxConnection mux, base::Bytes request, std::string data) {
  auto stream = co_await mux.open_stream(std::move(request));
  if (!stream) co_return stream.error().message();
  if (!data.empty()) {
    auto st = co_await stream->write(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!st) co_return st.error().message();
  }
  (void)co_await stream->shutdown_write();
  base::Bytes back;
  auto error = co_await read_all(*stream, back);
  if (!error.empty()) co_return error;
  co_return std::string(back.begin(), back.end());
}

// The first thing a stream brings while the client keeps its side open.
asio::awaitable<std::string> first_read(cloak::MuxConnection mux, base::Bytes request) {
  auto stream = co_await mux.open_stream(std::move(request));
  if (!stream) co_return stream.error().message();
  auto chunk = co_await stream->read();
  if (chunk.is_reset()) co_return chunk.error().message();
  co_return chunk.is_data() ? "data" : "end";
}

asio::awaitable<std::optional<cloak::ControlFrame>> ping(cloak::MuxConnection mux, cloak::HeartbeatToken token) {
  base::Bytes ping_frame = *cloak::encode_control(cloak::HeartbeatPing{token});
  (void)co_await mux.send_control(std::move(ping_frame));
  auto reply = co_await mux.recv_control();
  if (!reply) co_return std::nullopt;
  auto frame = cloak::decode_control(*reply);
  if (!frame) co_return std::nullopt;
  co_return *frame;
}

class TunnelServer : public ::testing::TestWithParam<ServerMode> {
 protected:
  Dialed connect(ServerUnderTest& server) { return connect_as(server.params()); }
  Dialed connect_as(cloak::TransportParams params) {
    auto dialed = client.run(dial(std::move(params), true));
    if (!dialed.error.empty()) throw std::runtime_error(dialed.error);
    return dialed;
  }
  ClientSide client;
};

TEST_P(TunnelServer, NegotiatesCapsAndAnswersHeartbeats) {
  ServerUnderTest server(GetParam());
  auto dialed = client.run(dial(server.params(), true));
  ASSERT_EQ(dialed.error, "");
  // The server offers bit 0, stream windows (0x40) and probes (0x80), a stream limit above
  // the client's and 16 MiB in flight.
  EXPECT_EQ(*dialed.caps, (cloak::Caps{0, 0xc1, 64, 262144, 1}));
  const cloak::HeartbeatToken token{0xde, 0xad, 0x00, 0x07};
  auto pong = client.run(ping(*dialed.mux, token));
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, cloak::ControlFrame(cloak::HeartbeatPong{token}));
}

TEST_P(TunnelServer, ManyConcurrentConnectStreamsEchoEveryByte) {
  ServerUnderTest server(GetParam());
  auto dialed = connect(server);
  constexpr int kStreams = 32;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i)
    results.push_back(asio::co_spawn(client.io(), echo_through(*dialed.mux, client.echo(), random_bytes(256 * 1024, i)),
                                     asio::use_future));
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(r.get(), "ok");
  }
}

// Drops the streams on the client's runtime.
asio::awaitable<int> release(std::vector<cloak::MuxStream> streams) {
  streams.clear();
  co_return 0;
}

// Opens a stream to a target that answers only after EOF and keeps it open
// without FIN: the server's task for it stays busy.
asio::awaitable<std::string> park(cloak::MuxConnection mux, std::uint16_t port, std::vector<cloak::MuxStream>& parked) {
  auto stream = co_await mux.open_stream(connect_request(loopback_v4(), port));
  if (!stream) co_return stream.error().message();
  parked.push_back(std::move(*stream));
  co_return "";
}

TEST_P(TunnelServer, BusyStreamsDoNotHoldUpNewOnes) {
  ServerUnderTest server(GetParam());
  auto dialed = connect(server);
  // More busy streams than the multiplexer's accept queue holds.
  std::vector<cloak::MuxStream> parked;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(client.run(park(*dialed.mux, client.answer_after_eof().port(), parked)), "");
  EXPECT_EQ(client.run(exchange(*dialed.mux, connect_request(loopback_v4(), client.echo().port()), "next")), "next");
  client.run(release(std::move(parked)));
}

TEST_P(TunnelServer, ClientFinReachesTheTargetWhichStillAnswers) {
  ServerUnderTest server(GetParam());
  auto dialed = connect(server);
  // By name, through the system resolver; localhost may come as ::1 first,
  // where nothing listens, and then as 127.0.0.1.
  auto request = connect_request(base::Destination::domain("localhost"), client.answer_after_eof().port());
  EXPECT_EQ(client.run(exchange(*dialed.mux, std::move(request), std::string(5000, 'x'))), "got 5000 bytes");
}

TEST_P(TunnelServer, FailedConnectsAbortedTargetsAndBadRequestsResetTheStream) {
  ServerUnderTest server(GetParam());
  auto dialed = connect(server);
  std::uint16_t closed_port;
  {
    asio::ip::tcp::acceptor probe(client.io(), {asio::ip::address_v4::loopback(), 0});
    closed_port = probe.local_endpoint().port();
  }
  EXPECT_EQ(client.run(exchange(*dialed.mux, connect_request(loopback_v4(), closed_port), "")), reset_text());
  auto line = server.wait_for_line(" failed: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("connect to 127.0.0.1:" + std::to_string(closed_port) + " failed: Connection refused"),
            std::string::npos)
      << *line;
  // A target that aborts resets the stream while the client is still sending.
  EXPECT_EQ(client.run(first_read(*dialed.mux, connect_request(loopback_v4(), client.resetter().port()))),
            reset_text());
  // A request the decoder refuses resets its stream too; the connection lives on.
  base::Bytes bad = connect_request(loopback_v4(), 1);
  bad[0] = 7;
  EXPECT_EQ(client.run(exchange(*dialed.mux, std::move(bad), "")), reset_text());
  line = server.wait_for_line("bad request");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("bad request: unsupported VFLOW version 7"), std::string::npos) << *line;
  EXPECT_EQ(client.run(exchange(*dialed.mux, connect_request(loopback_v4(), client.echo().port()), "still up")),
            "still up");
}

// What a UDP association test needs from its stream: the association id,
// and one datagram sent and its echo.
struct AssocOutcome {
  std::uint32_t id = 0;
  std::string error;
  std::optional<cloak::DatagramFrame> echo;
  std::optional<cloak::MuxStream> stream;  // kept open for native use
};

asio::awaitable<AssocOutcome> associate(cloak::MuxConnection mux, asio::ip::udp::endpoint target) {
  AssocOutcome out;
  test::OpenedAssociation opened = co_await test::open_udp_association(mux);
  out.id = opened.id;
  out.error = std::move(opened.error);
  if (!opened.stream) co_return out;
  cloak::MuxStream* stream = &*opened.stream;
  const std::string text = "over the stream";
  auto frame = cloak::encode_datagram(
      cloak::DatagramFrame{out.id, loopback_v4(), target.port(), base::Bytes(text.begin(), text.end())});
  (void)co_await stream->write(std::move(*frame));
  auto reply = co_await stream->read();
  if (reply.is_data()) {
    auto datagram = cloak::decode_datagram(reply.chunk().bytes());
    if (datagram) out.echo = std::move(*datagram);
  }
  out.stream = std::move(opened.stream);
  co_return out;
}

// AssocClose on stream 0 ends the association: its stream finishes.
asio::awaitable<std::string> close_association(cloak::MuxConnection mux, cloak::MuxStream stream, std::uint32_t id) {
  base::Bytes frame = *cloak::encode_control(cloak::AssocClose{id, 0});
  (void)co_await mux.send_control(std::move(frame));
  auto chunk = co_await stream.read();
  if (chunk.is_reset()) co_return chunk.error().message();
  co_return chunk.is_data() ? "data" : "end";
}

// One datagram on a plain UDP socket and the reply, if one comes within
// half a second (a bound for a reply that must never come).
std::optional<base::Bytes> udp_round_trip(std::uint16_t port, const base::Bytes& packet) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
  socket.send_to(asio::buffer(packet), {asio::ip::address_v4::loopback(), port});
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 500) != 1) return std::nullopt;
  base::Bytes reply(65536);
  const auto n = socket.receive(asio::buffer(reply));
  reply.resize(n);
  return reply;
}

TEST_P(TunnelServer, UdpAssociationOverTheStreamAndOverNativeUdp) {
  ServerUnderTest server(GetParam());
  auto dialed = connect(server);
  auto assoc = client.run(associate(*dialed.mux, client.udp_echo()));
  ASSERT_EQ(assoc.error, "");
  EXPECT_NE(assoc.id, 0u);
  ASSERT_TRUE(assoc.echo);
  EXPECT_EQ(assoc.echo->assoc_id, assoc.id);
  EXPECT_EQ(assoc.echo->target, loopback_v4());
  EXPECT_EQ(assoc.echo->port, client.udp_echo().port());
  EXPECT_EQ(std::string(assoc.echo->payload.begin(), assoc.echo->payload.end()), "over the stream");

  // The same association through the side channel: replies come back sealed.
  const auto key = *cloak::derive_native_udp_key(kUser);
  const std::string text = "native";
  const base::Bytes payload(text.begin(), text.end());
  auto packet = cloak::seal_native_udp(key, assoc.id, loopback_v4(), client.udp_echo().port(), payload);
  auto reply = udp_round_trip(server.port(), *packet);
  ASSERT_TRUE(reply);
  auto opened = cloak::open_native_udp(key, *reply);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->assoc_id, assoc.id);
  EXPECT_EQ(opened->port, client.udp_echo().port());
  EXPECT_EQ(opened->payload, payload);

  // Another admitted user with a live association of their own cannot use
  // this association's id under their key.
  auto other_params = server.params();
  other_params.uuid = *crypto::parse_uuid(kOtherUser);
  auto other = connect_as(other_params);
  auto other_assoc = client.run(associate(*other.mux, client.udp_echo()));
  ASSERT_EQ(other_assoc.error, "");
  EXPECT_NE(other_assoc.id, assoc.id);
  const auto other_key = *cloak::derive_native_udp_key(kOtherUser);
  EXPECT_FALSE(udp_round_trip(
      server.port(), *cloak::seal_native_udp(other_key, assoc.id, loopback_v4(), client.udp_echo().port(), payload)));
  auto dropped = server.wait_for_line("native UDP: dropped");
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->find("(association " + std::to_string(assoc.id) + " is not live for its key); 1 dropped so far"),
            std::string::npos)
      << *dropped;
  // Forged: a key no user has, or an id that is not live.
  const auto stranger = *cloak::derive_native_udp_key("00000000-0000-0000-0000-000000000001");
  EXPECT_FALSE(udp_round_trip(
      server.port(), *cloak::seal_native_udp(stranger, assoc.id, loopback_v4(), client.udp_echo().port(), payload)));
  EXPECT_FALSE(udp_round_trip(
      server.port(), *cloak::seal_native_udp(key, assoc.id + 1000, loopback_v4(), client.udp_echo().port(), payload)));
  EXPECT_EQ(client.run(close_association(*other.mux, std::move(*other_assoc.stream), other_assoc.id)), "end");
  // Once the association's stream is gone, its id no longer opens the way.
  assoc.stream.reset();
  std::optional<base::Bytes> late;
  for (int i = 0; i < 20; ++i) {  // the server sees the reset a moment later
    late = udp_round_trip(server.port(),
                          *cloak::seal_native_udp(key, assoc.id, loopback_v4(), client.udp_echo().port(), payload));
    if (!late) break;
  }
  EXPECT_FALSE(late);
}

// Loss masking: a client that asked (Caps 0x100, offered by default) gets
// each native reply twice, byte for byte the same packet; one that did not
// ask gets it once, as without the extension.
TEST_P(TunnelServer, NativeRepliesComeTwiceOnlyWhenTheClientAsked) {
  ServerUnderTest server(GetParam());
  const auto key = *cloak::derive_native_udp_key(kUser);
  const std::string text = "copy me";
  const base::Bytes payload(text.begin(), text.end());
  for (const bool asked : {false, true}) {
    auto dialed = client.run(dial(server.params(), true, asked ? cloak::kCapsNativeReplyCopies : 0));
    ASSERT_EQ(dialed.error, "");
    EXPECT_EQ((dialed.caps->flags & cloak::kCapsNativeReplyCopies) != 0, asked);
    auto assoc = client.run(associate(*dialed.mux, client.udp_echo()));
    ASSERT_EQ(assoc.error, "");
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
    socket.send_to(
        asio::buffer(*cloak::seal_native_udp(key, assoc.id, loopback_v4(), client.udp_echo().port(), payload)),
        {asio::ip::address_v4::loopback(), server.port()});
    // Every reply within half a second (the copy follows 1 ms after the first).
    std::vector<base::Bytes> replies;
    pollfd p{socket.native_handle(), POLLIN, 0};
    while (replies.size() < 3 && ::poll(&p, 1, 500) == 1) {
      base::Bytes reply(65536);
      reply.resize(socket.receive(asio::buffer(reply)));
      replies.push_back(std::move(reply));
    }
    ASSERT_EQ(replies.size(), asked ? 2u : 1u) << "asked=" << asked;
    auto opened = cloak::open_native_udp(key, replies.front());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->payload, payload);
    if (asked) {
      EXPECT_EQ(replies[0], replies[1]);
    }
  }
}

// Streams opened while others run are served on other threads of the
// server; an association opened then still lives with its connection's
// others, so AssocClose on stream 0 finds and ends it.
TEST_P(TunnelServer, AnAssociationBesideBusyStreamsIsClosedByItsConnection) {
  ServerUnderTest server(GetParam());
  auto dialed = connect(server);
  std::vector<cloak::MuxStream> parked;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.run(park(*dialed.mux, client.answer_after_eof().port(), parked)), "");
  auto assoc = client.run(associate(*dialed.mux, client.udp_echo()));
  ASSERT_EQ(assoc.error, "");
  ASSERT_TRUE(assoc.echo);
  EXPECT_EQ(std::string(assoc.echo->payload.begin(), assoc.echo->payload.end()), "over the stream");
  EXPECT_EQ(client.run(close_association(*dialed.mux, std::move(*assoc.stream), assoc.id)), "end");
  // The busy streams still answer, each after its own end.
  EXPECT_EQ(client.run(exchange(*dialed.mux, connect_request(loopback_v4(), client.answer_after_eof().port()), "abc")),
            "got 3 bytes");
  client.run(release(std::move(parked)));
}

// A UDP socket of its own port that sends packets and waits briefly for
// one reply (half a second bounds a reply that must never come).
class UdpPeer {
 public:
  UdpPeer() : socket_(io_, {asio::ip::address_v4::loopback(), 0}) {}
  std::optional<base::Bytes> round_trip(std::uint16_t port, const base::Bytes& packet) {
    socket_.send_to(asio::buffer(packet), {asio::ip::address_v4::loopback(), port});
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 500) != 1) return std::nullopt;
    base::Bytes reply(65536);
    reply.resize(socket_.receive(asio::buffer(reply)));
    return reply;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

TEST_P(TunnelServer, ReplayedNativeUdpPacketsGoNowhere) {
  ServerUnderTest server(GetParam());
  auto dialed = connect(server);
  auto assoc = client.run(associate(*dialed.mux, client.udp_echo()));
  ASSERT_EQ(assoc.error, "");
  const auto key = *cloak::derive_native_udp_key(kUser);
  auto seal = [&](const std::string& text) {
    return *cloak::seal_native_udp(key, assoc.id, loopback_v4(), client.udp_echo().port(),
                                   base::Bytes(text.begin(), text.end()));
  };
  auto echoed = [&](const std::optional<base::Bytes>& reply) -> std::string {
    if (!reply) return "(nothing)";
    auto opened = cloak::open_native_udp(key, *reply);
    if (!opened) return opened.error().message();
    return std::string(opened->payload.begin(), opened->payload.end());
  };
  UdpPeer owner, thief;
  const auto first = seal("first"), second = seal("second");
  // Late within the window is still on time.
  EXPECT_EQ(echoed(owner.round_trip(server.port(), second)), "second");
  EXPECT_EQ(echoed(owner.round_trip(server.port(), first)), "first");
  // The same packet again, from its own port or from another one, reaches
  // neither the target nor the other port, and the owner keeps the replies.
  EXPECT_EQ(echoed(owner.round_trip(server.port(), first)), "(nothing)");
  EXPECT_EQ(echoed(thief.round_trip(server.port(), second)), "(nothing)");
  auto line = server.wait_for_line("replay");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("native UDP: dropped a packet from 127.0.0.1:"), std::string::npos) << *line;
  EXPECT_NE(line->find("(a replay, or older than the replay window)"), std::string::npos) << *line;
  EXPECT_EQ(echoed(owner.round_trip(server.port(), seal("third"))), "third");
  // One of the server's own replies, sent back to it, opens under the same
  // key; it must reach the target no more than a copy does.
  const auto reply = owner.round_trip(server.port(), seal("fourth"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(echoed(thief.round_trip(server.port(), *reply)), "(nothing)");
  EXPECT_EQ(echoed(owner.round_trip(server.port(), seal("fifth"))), "fifth");
}

// The client's Caps as a client without probes sends them.
asio::awaitable<std::string> caps_without_probes(cloak::MuxConnection mux) {
  auto first = co_await mux.recv_control();
  if (!first) co_return "no Caps from the server";
  base::Bytes mine = *cloak::encode_control(cloak::Caps{0, 0x2f, 64, 0x40000, 1});
  auto sent = co_await mux.send_control(std::move(mine));
  co_return sent ? "" : sent.error().message();
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

base::Bytes probe_payload(std::uint64_t sequence) {
  base::Bytes payload;
  cloak::put_udp_probe(payload, {sequence, 1000000 + sequence});
  return payload;
}

TEST_P(TunnelServer, EchoesNativeUdpProbesOnlyWhereAgreedAndOpensNothingForThem) {
  ServerUnderTest server(GetParam());
  const auto key = *cloak::derive_native_udp_key(kUser);
  // A connection whose Caps did not take the offer: its probe is dropped
  // unanswered (the first drop, so its line is not throttled away).
  auto plain = client.run(dial(server.params(), false));
  ASSERT_TRUE(plain.mux) << plain.error;
  ASSERT_EQ(client.run(caps_without_probes(*plain.mux)), "");
  auto plain_assoc = client.run(test::open_udp_association(*plain.mux));
  ASSERT_EQ(plain_assoc.error, "");
  EXPECT_FALSE(udp_round_trip(
      server.port(), *cloak::seal_native_udp(key, plain_assoc.id, cloak::udp_probe_target(), 0, probe_payload(1))));
  auto dropped = server.wait_for_line("native UDP: dropped");
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->find("(a probe its connection did not agree to)"), std::string::npos) << *dropped;

  // One that took it: the probe's frame comes back sealed under the server's prefix.
  auto dialed = connect(server);
  ASSERT_EQ(dialed.caps->flags & cloak::kCapsUdpProbe, cloak::kCapsUdpProbe);
  auto assoc = client.run(test::open_udp_association(*dialed.mux));
  ASSERT_EQ(assoc.error, "");
  const std::size_t descriptors = open_descriptors(server.pid());
  const base::Bytes probe = *cloak::seal_native_udp(key, assoc.id, cloak::udp_probe_target(), 0, probe_payload(2));
  auto reply = udp_round_trip(server.port(), probe);
  ASSERT_TRUE(reply);
  auto echo = cloak::open_native_udp(key, *reply);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->assoc_id, assoc.id);
  EXPECT_EQ(echo->target, cloak::udp_probe_target());
  EXPECT_EQ(echo->port, 0);
  EXPECT_EQ(echo->payload, probe_payload(2));
  EXPECT_NE(cloak::native_udp_nonce(*reply).prefix, cloak::native_udp_nonce(probe).prefix);

  // Sent again, under a key no user has, or with its seal broken: no answer.
  base::Bytes broken = *cloak::seal_native_udp(key, assoc.id, cloak::udp_probe_target(), 0, probe_payload(3));
  broken.back() ^= 0x01;
  const auto stranger = *cloak::derive_native_udp_key("00000000-0000-0000-0000-000000000001");
  for (const auto& packet :
       {probe, broken, *cloak::seal_native_udp(stranger, assoc.id, cloak::udp_probe_target(), 0, probe_payload(4))})
    EXPECT_FALSE(udp_round_trip(server.port(), packet));
  // Many probes, each answered, and not one descriptor more for them.
  for (std::uint64_t i = 5; i < 25; ++i) {
    ASSERT_TRUE(udp_round_trip(server.port(),
                               *cloak::seal_native_udp(key, assoc.id, cloak::udp_probe_target(), 0, probe_payload(i))));
  }
  EXPECT_EQ(open_descriptors(server.pid()), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelServer, ::testing::Values(ServerMode::Standard, ServerMode::Reality),
                         [](const ::testing::TestParamInfo<ServerMode>& mode) {
                           return mode.param == ServerMode::Standard ? "Standard" : "Reality";
                         });

}  // namespace
}  // namespace vorn::test
