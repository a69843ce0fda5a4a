// Per-stream credit on the multiplexer: a client and a server-role mux that
// negotiated it over a loopback TLS pair, and a raw peer that breaks its rules.
#include <gtest/gtest.h>

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cloak/caps_exchange.hpp"
#include "cloak/caps_negotiation.hpp"
#include "cloak/cloak_record.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/mux_frame.hpp"
#include "cloak/mux_window.hpp"
#include "cloak/vflow_codec.hpp"
#include "stream_fixture.hpp"

namespace vorn::cloak {
namespace {

using fixture::StreamPair;
using namespace std::chrono_literals;

// Far above anything the behaviour needs; without credit the waits below
// never end at all.
constexpr auto kPatience = 10s;
constexpr std::size_t kDownload = 8 * 1024 * 1024;
constexpr std::size_t kChunk = 16 * 1024;

base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
std::string text_of(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

struct WireFrame {
  std::uint32_t id = 0;
  std::uint8_t flags = 0;
  base::Bytes payload;
};

asio::awaitable<void> peer_send(VeilTlsStream& s, std::uint32_t id, std::uint8_t flags, base::Bytes payload) {
  base::Bytes frame;
  encode_mux_header(frame, id, flags, payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  auto st = co_await write_cloak_record(s, frame);
  EXPECT_TRUE(st.ok());
}

asio::awaitable<std::optional<WireFrame>> peer_recv(VeilTlsStream& s) {
  auto record = co_await read_cloak_record(s);
  if (!record) co_return std::nullopt;
  auto frame = decode_mux_frame(*record);
  if (!frame) co_return std::nullopt;
  co_return WireFrame{frame->stream_id, frame->flags, base::Bytes(frame->payload.begin(), frame->payload.end())};
}

asio::awaitable<void> send_caps(VeilTlsStream& s, std::uint32_t flags) {
  auto bytes = encode_control(Caps{0, flags, 1024, 0x1000000, 1});
  EXPECT_TRUE(bytes.ok());
  co_await peer_send(s, 0, MuxFlags::DATA, std::move(bytes).value());
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<int> finished(asio::awaitable<void> scenario) {
  co_await std::move(scenario);
  co_return 0;
}

void run(asio::io_context& io, asio::awaitable<void> scenario) {
  vorn::test::run_to_end(io, finished(std::move(scenario)));
}

// The server side of the pair: stream "down" sends kDownload bytes, any
// other stream echoes what it reads until its end.
asio::awaitable<void> serve_download(MuxStream stream, std::size_t* sent) {
  for (std::size_t at = 0; at < kDownload; at += kChunk) {
    base::Bytes chunk(kChunk, static_cast<std::uint8_t>('a' + (at / kChunk) % 26));
    auto st = co_await stream.write(std::move(chunk));
    if (!st) co_return;
    *sent += kChunk;
  }
  (void)co_await stream.shutdown_write();
}

asio::awaitable<void> serve_echo(MuxStream stream) {
  for (;;) {
    auto r = co_await stream.read();
    if (!r.is_data()) break;
    base::Bytes back(r.chunk().bytes().begin(), r.chunk().bytes().end());
    if (!co_await stream.write(std::move(back))) break;
  }
  (void)co_await stream.shutdown_write();
}

asio::awaitable<void> serve_streams(MuxConnection* server, std::size_t* sent) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await server->accept_stream();
    if (!s) co_return;
    auto request = co_await s->read();
    const bool download = request.is_data() && text_of(request.chunk().bytes()) == "down";
    if (download) asio::co_spawn(ex, serve_download(std::move(*s), sent), asio::detached);
    else asio::co_spawn(ex, serve_echo(std::move(*s)), asio::detached);
  }
}

// Client and server-role mux; the server offers credit when `offer`, and
// the client takes it through the ordinary Caps exchange.
struct Pair {
  MuxConnection client;
  MuxConnection server;
};

asio::awaitable<std::optional<Pair>> start_pair(StreamPair* net, bool offer) {
  MuxOptions so;
  so.role = MuxRole::Server;
  so.offer_stream_windows = offer;
  auto server = start_mux(net->server(), so);
  auto client = start_mux(net->client(), MuxOptions{});
  auto caps = encode_control(Caps{0, offer ? 0x41u : 0x01u, 1024, 0x1000000, 1});
  base::Bytes caps_bytes = std::move(caps).value();
  (void)co_await server.send_control(std::move(caps_bytes));
  auto negotiated = co_await exchange_caps(client);
  EXPECT_TRUE(negotiated.ok());
  if (!negotiated) co_return std::nullopt;
  co_return Pair{std::move(client), std::move(server)};
}

asio::awaitable<void> paused_reader_scenario(StreamPair* net, bool offer, bool* echoed) {
  auto pair = co_await start_pair(net, offer);
  if (!pair) co_return;
  std::size_t sent = 0;
  asio::co_spawn(co_await asio::this_coro::executor, serve_streams(&pair->server, &sent), asio::detached);
  EXPECT_EQ(pair->client.stream_windows(), offer);

  auto down = co_await pair->client.open_stream(bytes_of("down"));
  EXPECT_TRUE(down.ok());
  if (!down) co_return;
  // The download starts, then its reader pauses until the echo is back.
  auto first = co_await down->read();
  EXPECT_TRUE(first.is_data());
  std::size_t got = first.is_data() ? first.chunk().size() : 0;
  while (pair->client.buffered_bytes() < kMuxSmallestWindow - kChunk) co_await sleep_ms(1);
  auto echo = co_await pair->client.open_stream(bytes_of("echo"));
  EXPECT_TRUE(echo.ok());
  if (!echo) co_return;
  EXPECT_TRUE(co_await echo->write(bytes_of("hello")));
  auto answer = co_await echo->read_within(offer ? kPatience : 1s);
  *echoed = answer && answer->is_data() && text_of(answer->chunk().bytes()) == "hello";
  if (!offer) co_return;
  // The paused stream held no more than its window; reading it on brings the rest.
  EXPECT_LE(pair->client.buffered_bytes(), kMuxLargestWindow);
  for (;;) {
    auto r = co_await down->read_within(kPatience);
    EXPECT_TRUE(r.has_value());
    if (!r || !r->is_data()) break;
    got += r->chunk().size();
  }
  EXPECT_EQ(got, kDownload);
  EXPECT_EQ(sent, kDownload);
}

TEST(MuxWindows, PausedReaderLeavesOtherStreamsFlowingAndResumes) {
  StreamPair net;
  bool echoed = false;
  run(net.net.io, paused_reader_scenario(&net, true, &echoed));
  EXPECT_TRUE(echoed);
}

// Without the extension the old behaviour holds: one paused reader stops the
// connection, so the echo does not come back while it pauses.
TEST(MuxWindows, WithoutTheOfferAPausedReaderHoldsUpTheConnection) {
  StreamPair net;
  bool echoed = true;
  run(net.net.io, paused_reader_scenario(&net, false, &echoed));
  EXPECT_FALSE(echoed);
}

// A raw peer as the server: the client's Caps bytes and every frame it sends.
asio::awaitable<std::optional<MuxConnection>> client_against(VeilTlsStream& peer, StreamPair* net, std::uint32_t flags,
                                                             base::Bytes* client_caps) {
  auto mux = start_mux(net->client(), MuxOptions{});
  co_await send_caps(peer, flags);
  auto negotiated = co_await exchange_caps(mux);
  EXPECT_TRUE(negotiated.ok());
  auto caps = co_await peer_recv(peer);
  EXPECT_TRUE(caps && caps->id == 0 && caps->flags == MuxFlags::DATA);
  if (!negotiated || !caps) co_return std::nullopt;
  *client_caps = caps->payload;
  co_return std::move(mux);
}

asio::awaitable<void> caps_bytes_scenario(StreamPair* net, std::uint32_t server_flags, std::uint32_t expected_flags) {
  VeilTlsStream peer = net->server();
  base::Bytes caps;
  auto mux = co_await client_against(peer, net, server_flags, &caps);
  if (!mux) co_return;
  auto expected = encode_control(Caps{0, expected_flags, 64, 0x40000, 1});
  EXPECT_EQ(caps, *expected);
  EXPECT_EQ(mux->stream_windows(), (expected_flags & kCapsStreamWindows) != 0);
  // A stream that receives well past any window and answers: a client that
  // did not take the extension sends no WINDOW frame for it.
  auto s = co_await mux->open_stream(bytes_of("req"));
  EXPECT_TRUE(s.ok());
  if (!s) co_return;
  for (int i = 0; i < 16; ++i) co_await peer_send(peer, 1, MuxFlags::DATA, base::Bytes(kChunk, 'x'));
  co_await peer_send(peer, 1, MuxFlags::FIN, {});
  std::size_t got = 0;
  for (;;) {
    auto r = co_await s->read();
    if (!r.is_data()) break;
    got += r.chunk().size();
  }
  EXPECT_EQ(got, 16 * kChunk);
  EXPECT_TRUE(co_await s->write(bytes_of("bye")));
  EXPECT_TRUE(co_await s->shutdown_write());
  int windows = 0;
  for (;;) {
    auto f = co_await peer_recv(peer);
    EXPECT_TRUE(f.has_value());
    if (!f) break;
    if (f->flags & MuxFlags::WINDOW) {
      ++windows;
      EXPECT_EQ(f->payload.size(), 4u);
    }
    if (f->flags & MuxFlags::FIN) break;
  }
  EXPECT_EQ(windows > 0, (expected_flags & kCapsStreamWindows) != 0);
}

TEST(MuxWindows, ClientTakesTheBitOnlyWhenTheServerOffersIt) {
  struct Case {
    std::uint32_t server_flags;
    std::uint32_t client_flags;
  };
  const Case cases[] = {{0x01, 0x2f}, {0x21, 0x2f}, {0x3f, 0x2f}, {0x41, 0x6f},
                        {0x61, 0x6f}, {0x81, 0xaf}, {0xc1, 0xef}, {0x1c1, 0xef}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_flags);
    StreamPair net;
    run(net.net.io, caps_bytes_scenario(&net, c.server_flags, c.client_flags));
  }
}

// The grants themselves: the first read of a stream grows its window to the
// connection's target, in one WINDOW frame with a 4-byte big-endian increment.
asio::awaitable<void> grant_scenario(StreamPair* net) {
  VeilTlsStream peer = net->server();
  base::Bytes caps;
  auto mux = co_await client_against(peer, net, 0x41, &caps);
  if (!mux) co_return;
  auto s = co_await mux->open_stream(bytes_of("req"));
  if (!s) co_return;
  auto open = co_await peer_recv(peer);
  EXPECT_TRUE(open && open->flags == MuxFlags::OPEN);
  co_await peer_send(peer, 1, MuxFlags::DATA, base::Bytes(kChunk, 'x'));
  auto r = co_await s->read();
  EXPECT_TRUE(r.is_data());
  auto grant = co_await peer_recv(peer);
  EXPECT_TRUE(grant.has_value());
  if (!grant) co_return;
  EXPECT_EQ(grant->id, 1u);
  EXPECT_EQ(grant->flags, MuxFlags::WINDOW);
  auto increment = decode_window_increment(grant->payload);
  EXPECT_TRUE(increment.has_value());
  if (!increment) co_return;
  EXPECT_EQ(grant->payload, encode_window_increment(*increment));
  const std::uint64_t window = *increment + kMuxInitialWindow - kChunk;
  EXPECT_GE(window, kMuxSmallestWindow);
  EXPECT_LE(window, kMuxLargestWindow);
}

TEST(MuxWindows, WindowFollowsTheRoundTrip) {
  EXPECT_EQ(window_for_round_trip(std::nullopt), kMuxLargestWindow) << "the system does not say";
  EXPECT_EQ(window_for_round_trip(std::chrono::microseconds(30)), kMuxSmallestWindow) << "loopback";
  EXPECT_EQ(window_for_round_trip(std::chrono::milliseconds(20)), 20000u * 67u);
  EXPECT_EQ(window_for_round_trip(std::chrono::milliseconds(100)), kMuxLargestWindow);
  EXPECT_EQ(encode_window_increment(0x01020304), (base::Bytes{1, 2, 3, 4}));
  EXPECT_EQ(decode_window_increment(base::Bytes{0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(decode_window_increment(base::Bytes{0, 0, 1}), std::nullopt);
}

TEST(MuxWindows, FirstReadGrowsTheWindow) {
  StreamPair net;
  run(net.net.io, grant_scenario(&net));
}

// A peer that sends past its credit loses that stream (reset both ways);
// the connection and its other streams go on.
asio::awaitable<void> overrun_scenario(StreamPair* net) {
  VeilTlsStream peer = net->server();
  base::Bytes caps;
  auto mux = co_await client_against(peer, net, 0x41, &caps);
  if (!mux) co_return;
  auto s = co_await mux->open_stream(bytes_of("a"));
  auto other = co_await mux->open_stream(bytes_of("b"));
  if (!s || !other) co_return;
  for (int i = 0; i < 2; ++i) {
    auto open = co_await peer_recv(peer);
    EXPECT_TRUE(open && open->flags == MuxFlags::OPEN);
  }
  // The initial window exactly, then one byte more.
  for (std::size_t at = 0; at < kMuxInitialWindow; at += kChunk)
    co_await peer_send(peer, 1, MuxFlags::DATA, base::Bytes(kChunk, 'x'));
  co_await peer_send(peer, 1, MuxFlags::DATA, bytes_of("!"));
  auto reset = co_await peer_recv(peer);
  EXPECT_TRUE(reset && reset->id == 1 && reset->flags == MuxFlags::RST);
  std::size_t got = 0;
  for (;;) {
    auto r = co_await s->read();
    if (r.is_data()) {
      got += r.chunk().size();
      continue;
    }
    EXPECT_TRUE(r.is_reset());
    break;
  }
  EXPECT_EQ(got, kMuxInitialWindow);
  co_await peer_send(peer, 3, MuxFlags::DATA, bytes_of("fine"));
  auto r = co_await other->read();
  EXPECT_TRUE(r.is_data() && text_of(r.chunk().bytes()) == "fine");
  EXPECT_TRUE(mux->is_alive());
}

TEST(MuxWindows, PeerSendingPastItsCreditLosesTheStream) {
  StreamPair net;
  run(net.net.io, overrun_scenario(&net));
}

// A writer sends what its credit allows, waits for more, and is woken with
// an error when the peer resets the stream or the connection ends.
asio::awaitable<void> write_and_report(MuxStream* s, std::size_t n, int* outcome) {
  base::Bytes data(n, 'w');
  auto st = co_await s->write(std::move(data));
  *outcome = st ? 1 : 2;
}

asio::awaitable<void> waiting_writer_scenario(StreamPair* net, bool reset) {
  VeilTlsStream peer = net->server();
  base::Bytes caps;
  auto mux = co_await client_against(peer, net, 0x41, &caps);
  if (!mux) co_return;
  auto s = co_await mux->open_stream(bytes_of("a"));
  if (!s) co_return;
  auto open = co_await peer_recv(peer);
  EXPECT_TRUE(open && open->flags == MuxFlags::OPEN);
  int outcome = 0;
  asio::co_spawn(co_await asio::this_coro::executor, write_and_report(&*s, 3 * kMuxInitialWindow, &outcome),
                 asio::detached);
  std::size_t got = 0;
  while (got < kMuxInitialWindow) {
    auto f = co_await peer_recv(peer);
    if (!f) co_return;
    EXPECT_EQ(f->flags, MuxFlags::DATA);
    got += f->payload.size();
  }
  EXPECT_EQ(got, kMuxInitialWindow);
  // More credit lets exactly that much more through.
  co_await peer_send(peer, 1, MuxFlags::WINDOW, encode_window_increment(1000));
  auto more = co_await peer_recv(peer);
  EXPECT_TRUE(more && more->payload.size() == 1000);
  for (int i = 0; i < 20; ++i) co_await sleep_ms(1);
  EXPECT_EQ(outcome, 0);
  if (reset) co_await peer_send(peer, 1, MuxFlags::RST, {});
  else peer.socket().close();
  while (outcome == 0) co_await sleep_ms(1);
  EXPECT_EQ(outcome, 2);
}

TEST(MuxWindows, WaitingWriterWakesWithAnErrorOnResetOrConnectionEnd) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset);
    StreamPair net;
    run(net.net.io, waiting_writer_scenario(&net, reset));
  }
}

// A write that fits half the initial window goes out whole (a datagram frame
// stays one frame), waiting for credit rather than split at its edge.
asio::awaitable<void> whole_write_scenario(StreamPair* net) {
  VeilTlsStream peer = net->server();
  base::Bytes caps;
  auto mux = co_await client_against(peer, net, 0x41, &caps);
  if (!mux) co_return;
  auto s = co_await mux->open_stream(bytes_of("a"));
  if (!s) co_return;
  auto open = co_await peer_recv(peer);
  EXPECT_TRUE(open && open->flags == MuxFlags::OPEN);
  int first = 0, second = 0;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, write_and_report(&*s, 40000, &first), asio::detached);
  asio::co_spawn(ex, write_and_report(&*s, 30000, &second), asio::detached);
  auto f1 = co_await peer_recv(peer);
  EXPECT_TRUE(f1 && f1->payload.size() == 40000);
  for (int i = 0; i < 20; ++i) co_await sleep_ms(1);
  EXPECT_EQ(second, 0) << "25536 bytes of credit left: the 30000-byte write waits";
  co_await peer_send(peer, 1, MuxFlags::WINDOW, encode_window_increment(10000));
  auto f2 = co_await peer_recv(peer);
  EXPECT_TRUE(f2 && f2->payload.size() == 30000);
  while (second == 0) co_await sleep_ms(1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(MuxWindows, SmallWritesWaitForCreditWholeInsteadOfBeingSplit) {
  StreamPair net;
  run(net.net.io, whole_write_scenario(&net));
}

}  // namespace
}  // namespace vorn::cloak
