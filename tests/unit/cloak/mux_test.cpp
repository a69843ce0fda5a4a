// The multiplexer over a real loopback TLS stream pair: the client side runs
// start_mux, the test plays the server with raw frames in cloak records.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cloak/caps_exchange.hpp"
#include "cloak/cloak_record.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/mux_frame.hpp"
#include "cloak/mux_shared.hpp"
#include "cloak/vflow_codec.hpp"
#include "stream_fixture.hpp"

namespace vorn::cloak {
namespace {

using fixture::StreamPair;

// One decoded frame with its own copy of the payload. The default value, id 0 and flags 0, doubles
// as the result peer_recv gives when a read or decode fails.
struct WireFrame {
  std::uint32_t id = 0;
  std::uint8_t flags = 0;
  base::Bytes payload;
};

base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
std::string text_of(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

// The length in the header is taken from the payload, so frames built here are well formed. A
// frame with a wrong length or a cut header has to go through peer_send_raw.
base::Bytes frame_bytes(std::uint32_t id, std::uint8_t flags, base::ByteSpan payload) {
  base::Bytes out;
  encode_mux_header(out, id, flags, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Wraps one mux frame in one cloak record. The payload is taken by value so that the coroutine
// owns it while it is suspended.
asio::awaitable<void> peer_send(VeilTlsStream& s, std::uint32_t id, std::uint8_t flags, base::Bytes payload) {
  const base::Bytes frame = frame_bytes(id, flags, payload);
  auto st = co_await write_cloak_record(s, frame);
  EXPECT_TRUE(st.ok());
}

// Puts the given bytes into a cloak record without adding a mux header, so a scenario can send a
// frame that is broken at the mux layer inside an intact record.
asio::awaitable<void> peer_send_raw(VeilTlsStream& s, base::Bytes record_body) {
  auto st = co_await write_cloak_record(s, record_body);
  EXPECT_TRUE(st.ok());
}

// Failures are recorded and answered with an empty WireFrame. The gtest ASSERT macros expand to a
// plain return, which a coroutine may not contain, so the coroutines here use EXPECT or
// ADD_FAILURE and then co_return.
asio::awaitable<WireFrame> peer_recv(VeilTlsStream& s) {
  auto record = co_await read_cloak_record(s);
  if (!record) {
    ADD_FAILURE() << "peer read failed: " << record.error().message();
    co_return WireFrame{};
  }
  auto frame = decode_mux_frame(*record);
  if (!frame) {
    ADD_FAILURE() << frame.error().message();
    co_return WireFrame{};
  }
  // The payload is copied out so that the returned frame does not depend on the local record.
  co_return WireFrame{frame->stream_id, frame->flags, base::Bytes(frame->payload.begin(), frame->payload.end())};
}

// Reads until the end of the stream; the texts of the chunks joined.
asio::awaitable<std::string> read_all(MuxStream& stream) {
  std::string out;
  for (;;) {
    auto r = co_await stream.read();
    // A reset is a test failure, and the text collected so far is returned. A normal end does not
    // say whether the peer sent FIN or the connection went away; callers that care ask lost()
    // afterwards.
    if (r.is_reset()) {
      ADD_FAILURE() << r.error().message();
      co_return out;
    }
    if (r.is_end()) co_return out;
    out += text_of(r.chunk().bytes());
  }
}

// Suspends on a timer so that the other coroutines on the same io_context get to run. A polling
// loop without such a wait would block the thread they need.
asio::awaitable<void> pause_briefly() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
}

// Gives a void scenario an int result, the form in which run hands it to run_to_end.
asio::awaitable<int> finished(asio::awaitable<void> scenario) {
  co_await std::move(scenario);
  co_return 0;
}

// Scenarios hold a pointer to the test's local StreamPair, so the pair must outlive this call.
void run(asio::io_context& io, asio::awaitable<void> scenario) {
  vorn::test::run_to_end(io, finished(std::move(scenario)));
}

// The role is left at its default, which acts as the client: it opens streams with odd ids from 1
// upwards. The limit of 64 is also what the CAPS answer announces further down.
MuxOptions client_options(std::size_t limit = 64) {
  MuxOptions o;
  o.stream_limit = limit;
  return o;
}

// Covers the codec without a connection. The flags byte must come back unchanged, and a payload of
// "ab" must be found behind the header.
TEST(MuxFrame, DecodesAndRejectsMalformedRecords) {
  const base::Bytes record = frame_bytes(5, 0x05, bytes_of("ab"));
  auto ok = decode_mux_frame(record);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stream_id, 5u);
  EXPECT_EQ(ok->flags, 0x05);
  EXPECT_EQ(text_of(ok->payload), "ab");

  // Pins the nine-byte header: four bytes of id, one of flags, four of length, high byte first.
  // The id 0x01020304 becomes 1, 2, 3, 4, and the length 0x10 becomes 0, 0, 0, 0x10.
  base::Bytes header;
  encode_mux_header(header, 0x01020304, MuxFlags::OPEN, 0x10);
  EXPECT_EQ(header, (base::Bytes{1, 2, 3, 4, 2, 0, 0, 0, 0x10}));

  // One byte less than a header.
  base::Bytes eight(8, 0);
  auto too_short = decode_mux_frame(eight);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "short mux frame");
  // The header announces 2 payload bytes but 3 follow. A record must hold exactly one frame, so
  // extra bytes are refused rather than ignored.
  base::Bytes mismatch = {0, 0, 0, 1, 1, 0, 0, 0, 2, 'a', 'b', 'c'};
  auto bad = decode_mux_frame(mismatch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "frame length mismatch");
}

// Pins the exact texts, since scenarios below compare messages literally. Codec and I/O errors
// share the prefix "mux encode/decode: ", while a transport error wraps the complete text of its
// cause.
TEST(MuxError, DisplayTexts) {
  EXPECT_EQ(MuxError::closed().message(), "dispatcher closed");
  EXPECT_EQ(MuxError::too_many_streams().message(), "per-connection stream limit reached");
  EXPECT_EQ(MuxError::payload_too_large(70000).message(), "mux encode/decode: mux payload too large: 70000 bytes");
  EXPECT_EQ(MuxError::io(IoError::early_eof()).message(), "mux encode/decode: mux I/O: early eof");
  EXPECT_EQ(MuxError::from_transport(TransportError::from_record(RecordError::frame_too_large(70000))).message(),
            "transport: " + TransportError::from_record(RecordError::frame_too_large(70000)).message());
}

// Streams get ids 1, 3, 5 in OPEN frames carrying the request; a keep-alive
// frame, data for an unknown id and a DATA|FIN frame follow.
asio::awaitable<void> delivery_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  std::vector<MuxStream> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = co_await mux.open_stream(bytes_of("req" + std::to_string(i)));
    EXPECT_TRUE(s.ok());
    if (s) streams.push_back(std::move(s).value());
  }
  // Ids advance by two: i = 0, 1, 2 gives 1, 3, 5. The frames must arrive in the order in which
  // the streams were opened.
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto f = co_await peer_recv(server);
    EXPECT_EQ(f.id, 1 + 2 * i);
    EXPECT_EQ(f.flags, MuxFlags::OPEN);
    EXPECT_EQ(text_of(f.payload), "req" + std::to_string(i));
  }
  // Stream 0, flags byte 1, length 0: the same nine bytes that the client's own keep-alive is
  // expected to have.
  const base::Bytes keepalive = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  co_await peer_send_raw(server, keepalive);
  // Id 7 was not opened by the client, whose ids so far are 1, 3 and 5. The frame must be dropped
  // without ending the connection.
  co_await peer_send(server, 7, MuxFlags::DATA, bytes_of("zz"));
  // Data and FIN share one frame, so the reader must get "ab" first and the end after it.
  co_await peer_send(server, 5, MuxFlags::DATA | MuxFlags::FIN, bytes_of("ab"));
  if (streams.size() == 3) {
    {
      auto got = co_await read_all(streams[2]);
      EXPECT_EQ(got, "ab");
      EXPECT_FALSE(streams[2].lost()) << "the peer's FIN is a clean end";
    }
  }
  // The "ab" frame was sent last, so having read it shows that the two frames before it were
  // already handled. Neither may have ended the connection or left bytes in the buffer count.
  EXPECT_TRUE(mux.is_alive());
  EXPECT_EQ(mux.buffered_bytes(), 0u);

  // The connection still carries traffic both ways.
  co_await peer_send(server, 1, MuxFlags::DATA, bytes_of("x"));
  auto chunk = co_await streams[0].read();
  EXPECT_TRUE(chunk.is_data() && text_of(chunk.chunk().bytes()) == "x");
}

TEST(Mux, DeliversDataThenEndAndIgnoresKeepAliveAndUnknownStreams) {
  StreamPair pair;
  run(pair.net.io, delivery_scenario(&pair));
}

// try_read takes only what is already queued: nothing before the peer
// sends, then the chunks in order, then the end, and never waits.
asio::awaitable<void> try_read_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  auto opened = co_await mux.open_stream(bytes_of("req"));
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    co_return;
  }
  MuxStream stream = std::move(opened).value();
  (void)co_await peer_recv(server);
  EXPECT_FALSE(stream.try_read().has_value());
  co_await peer_send(server, 1, MuxFlags::DATA, bytes_of("a"));
  co_await peer_send(server, 1, MuxFlags::DATA | MuxFlags::FIN, bytes_of("b"));
  // This read waits, so "a" has arrived for certain. "b" may still be on its way, which is why the
  // loop below polls for it.
  auto first = co_await stream.read();
  EXPECT_TRUE(first.is_data() && text_of(first.chunk().bytes()) == "a");
  std::string rest;
  bool ended = false;
  // At most 2000 rounds with a pause of 1 ms when nothing is queued, so a lost frame or a lost end
  // fails the test after a few seconds instead of hanging it.
  for (int i = 0; i < 2000 && !ended; ++i) {
    auto next = stream.try_read();
    // An empty optional means nothing is queued right now. The end of the stream is a value of its
    // own, with is_end() set.
    if (!next) {
      co_await pause_briefly();
      continue;
    }
    if (next->is_reset()) {
      ADD_FAILURE() << next->error().message();
      co_return;
    }
    if (next->is_end()) ended = true;
    else rest += text_of(next->chunk().bytes());
  }
  EXPECT_EQ(rest, "b");
  EXPECT_TRUE(ended);
  auto after = stream.try_read();
  EXPECT_TRUE(after && after->is_end()) << "the end stays the end";
  // Bytes taken by try_read must leave the buffer count just as those taken by read do.
  EXPECT_EQ(mux.buffered_bytes(), 0u);
}

TEST(Mux, TryReadTakesOnlyWhatIsQueued) {
  StreamPair pair;
  run(pair.net.io, try_read_scenario(&pair));
}

asio::awaitable<void> write_side_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  {
    auto s = co_await mux.open_stream(bytes_of("r"));
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    {
      auto got = co_await s->write(base::Bytes());
      EXPECT_TRUE(got.ok());
    }
    {
      auto got = co_await s->write(bytes_of("hi"));
      EXPECT_TRUE(got.ok());
    }
    // Larger than one frame may carry: split, not fatal for the connection.
    {
      auto got = co_await s->write(base::Bytes(70000, 'q'));
      EXPECT_TRUE(got.ok());
    }
    {
      auto got = co_await s->shutdown_write();
      EXPECT_TRUE(got.ok());
    }
    {
      auto got = co_await s->shutdown_write();
      EXPECT_TRUE(got.ok());
    }
    auto after = co_await s->write(bytes_of("late"));
    EXPECT_FALSE(after.ok());
  }  // dropped after FIN: no RST
  {
    auto s = co_await mux.open_stream(bytes_of("r2"));
    EXPECT_TRUE(s.ok());
  }  // dropped without FIN: RST
  EXPECT_EQ(mux.open_streams(), 0u);

  std::vector<std::pair<std::uint32_t, std::uint8_t>> seen;
  std::size_t data_bytes = 0;
  for (int i = 0; i < 7; ++i) {
    auto f = co_await peer_recv(server);
    seen.emplace_back(f.id, f.flags);
    if (f.flags == MuxFlags::DATA) data_bytes += f.payload.size();
    if (f.id == 1 && f.flags == MuxFlags::DATA && data_bytes == 2) {
      EXPECT_EQ(text_of(f.payload), "hi");
    }
  }
  // Each stream's frames in order; the streams take turns on the wire.
  std::vector<std::uint8_t> first, second;
  for (const auto& [id, flags] : seen) (id == 1 ? first : second).push_back(flags);
  const std::vector<std::uint8_t> want_first = {MuxFlags::OPEN, MuxFlags::DATA, MuxFlags::DATA, MuxFlags::DATA,
                                                MuxFlags::FIN};
  const std::vector<std::uint8_t> want_second = {MuxFlags::OPEN, MuxFlags::RST};
  EXPECT_EQ(first, want_first);
  EXPECT_EQ(second, want_second);
  EXPECT_EQ(data_bytes, 2u + 70000u);
  EXPECT_TRUE(mux.is_alive());
}

TEST(Mux, WriteShutdownAndDropPutTheRightFramesOnTheWire) {
  StreamPair pair;
  run(pair.net.io, write_side_scenario(&pair));
}

// With an interval of 5 ms and no stream opened, the first record the peer sees has to be a
// keep-alive. It is read as a raw record so that all nine bytes can be compared.
asio::awaitable<void> keepalive_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  MuxOptions o = client_options();
  o.keepalive_interval = std::chrono::milliseconds(5);
  auto mux = start_mux(pair->client(), o);
  auto record = co_await read_cloak_record(server);
  EXPECT_TRUE(record.ok());
  if (record) {
    EXPECT_EQ(*record, (base::Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0}));
  }
}

TEST(Mux, SendsNineByteKeepAlive) {
  StreamPair pair;
  run(pair.net.io, keepalive_scenario(&pair));
}

// Runs with a limit of two. A refused open must leave both the stream count and the id sequence
// alone, and dropping a handle must free its slot at once.
asio::awaitable<void> limit_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options(2));
  auto a = co_await mux.open_stream(bytes_of("a"));
  auto b = co_await mux.open_stream(bytes_of("b"));
  EXPECT_TRUE(a.ok() && b.ok());
  auto c = co_await mux.open_stream(bytes_of("c"));
  EXPECT_FALSE(c.ok());
  if (!c) {
    EXPECT_EQ(c.error().message(), "per-connection stream limit reached");
  }
  EXPECT_EQ(mux.open_streams(), 2u);
  { MuxStream gone = std::move(a).value(); }
  EXPECT_EQ(mux.open_streams(), 1u);
  auto d = co_await mux.open_stream(bytes_of("d"));
  EXPECT_TRUE(d.ok());
  // The refused open consumed no id.
  if (d) {
    // a got 1 and b got 3, so d gets 5. A 7 would mean the refused open used up an id, and a 1
    // would mean the dropped stream's id was handed out again.
    EXPECT_EQ(d->id(), 5u);
  }
}

TEST(Mux, StreamLimitRefusesWithoutCountingTheRefusal) {
  StreamPair pair;
  run(pair.net.io, limit_scenario(&pair));
}

// Ids go up by two from 0xFFFFFFFD, so only 0xFFFFFFFD and 0xFFFFFFFF are left. The next one would
// no longer fit in 32 bits and would wrap round to 1.
asio::awaitable<void> exhaustion_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  MuxOptions o = client_options();
  o.first_stream_id = 0xFFFFFFFD;
  auto mux = start_mux(pair->client(), o);
  auto a = co_await mux.open_stream(bytes_of("a"));
  // One id is still left after the first open, so the flag must not be set yet.
  EXPECT_FALSE(mux.stream_ids_exhausted());
  auto b = co_await mux.open_stream(bytes_of("b"));
  EXPECT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(mux.stream_ids_exhausted());
  // Running out of ids refuses new streams only. The connection stays alive for the two that are
  // open.
  EXPECT_TRUE(mux.is_alive());
  if (a && b) {
    EXPECT_EQ(a->id(), 0xFFFFFFFDu);
    EXPECT_EQ(b->id(), 0xFFFFFFFFu);
  }
  // No id is ever handed out twice: the connection refuses as if closed.
  auto c = co_await mux.open_stream(bytes_of("c"));
  EXPECT_FALSE(c.ok());
  if (!c) {
    EXPECT_EQ(c.error().kind, MuxError::Kind::Closed);
  }
  EXPECT_EQ(mux.open_streams(), 2u);
}

TEST(Mux, ExhaustedStreamIdsRefuseNewStreams) {
  StreamPair pair;
  run(pair.net.io, exhaustion_scenario(&pair));
}

// Sends one valid frame, then the broken body, and checks how the fault reaches the stream, the
// connection and later calls. The parameter want is the text end_error() must carry.
asio::awaitable<void> malformed_scenario(StreamPair* pair, base::Bytes record_body, std::string want) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  auto s = co_await mux.open_stream(bytes_of("r"));
  EXPECT_TRUE(s.ok());
  if (!s) co_return;
  co_await peer_send(server, 1, MuxFlags::DATA, bytes_of("before"));
  co_await peer_send_raw(server, std::move(record_body));
  // Data delivered before the fault is still read, then the end.
  {
    // read_all also fails the test on a reset, so this checks that the open stream sees a plain
    // end after its data.
    auto got = co_await read_all(*s);
    EXPECT_EQ(got, "before");
  }
  // Checked after the stream has ended, because it is the end of the connection that ends the
  // stream; asking earlier would race with the dispatcher.
  EXPECT_FALSE(mux.is_alive());
  // The cause is kept on the connection. Later opens get just the general "dispatcher closed", so
  // end_error() is where the reason can be found.
  auto err = mux.end_error();
  EXPECT_TRUE(err.has_value());
  if (err) {
    EXPECT_EQ(err->message(), want);
  }
  auto again = co_await mux.open_stream(bytes_of("r"));
  EXPECT_FALSE(again.ok());
  if (!again) {
    EXPECT_EQ(again.error().message(), "dispatcher closed");
  }
  {
    // A handle opened before the fault must refuse writes as well, not only new opens.
    auto got = co_await s->write(bytes_of("x"));
    EXPECT_FALSE(got.ok());
  }
}

TEST(Mux, MalformedFramesEndTheConnection) {
  // The same two bodies as in the decoder test, this time inside intact cloak records, so the
  // fault lies in the mux frame and not in the record around it.
  const std::pair<base::Bytes, std::string> cases[] = {
      {base::Bytes(8, 0), "short mux frame"},
      {base::Bytes{0, 0, 0, 1, 1, 0, 0, 0, 2, 'a', 'b', 'c'}, "frame length mismatch"},
  };
  for (const auto& [body, want] : cases) {
    // Each case ends its connection, so each needs a new pair.
    StreamPair pair;
    run(pair.net.io, malformed_scenario(&pair, body, want));
  }
}

asio::awaitable<void> transport_close_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  auto a = co_await mux.open_stream(bytes_of("a"));
  auto b = co_await mux.open_stream(bytes_of("b"));
  EXPECT_TRUE(a.ok() && b.ok());
  if (!a || !b) co_return;
  // Closes the socket without a FIN for either stream, so both readers can only learn of the end
  // through the connection.
  server.socket().close();
  {
    auto got = co_await read_all(*a);
    EXPECT_EQ(got, "");
  }
  {
    auto got = co_await read_all(*b);
    EXPECT_EQ(got, "");
  }
  EXPECT_TRUE(a->lost() && b->lost()) << "ended with the connection, not by the peer's FIN";
  EXPECT_FALSE(mux.is_alive());
  {
    // Once the connection has ended, recv_control returns empty. The second call checks that this
    // lasts and that the call does not start waiting.
    auto got = co_await mux.recv_control();
    EXPECT_FALSE(got.has_value());
  }
  {
    auto got = co_await mux.recv_control();
    EXPECT_FALSE(got.has_value());
  }
  auto c = co_await mux.open_stream(bytes_of("c"));
  EXPECT_FALSE(c.ok());
  if (!c) {
    EXPECT_EQ(c.error().kind, MuxError::Kind::Closed);
  }
}

TEST(Mux, TransportCloseEndsEveryStream) {
  StreamPair pair;
  run(pair.net.io, transport_close_scenario(&pair));
}

// Stream 1's reader holds back; 17 frames of 60000 bytes fit under 1 MiB, the
// 18th does not, and stream 3's frame behind it must wait too.
constexpr std::size_t kBig = 60000;

// 17 * 60000 = 1,020,000 is below 1,048,576, while 18 * 60000 = 1,080,000 is above it. The sender
// runs as a coroutine of its own because its writes may wait while the client has stopped reading.
asio::awaitable<void> flood(VeilTlsStream* server) {
  for (int i = 0; i < 18; ++i) co_await peer_send(*server, 1, MuxFlags::DATA, base::Bytes(kBig, 'x'));
  co_await peer_send(*server, 3, MuxFlags::DATA | MuxFlags::FIN, bytes_of("ok"));
}

// Runs detached and writes through pointers into HeldBack, so that object must stay alive until
// the flag is set. The flag is set even for a wrong result, which lets the waiting loop finish.
asio::awaitable<void> watch_stream(MuxStream* stream, bool* done) {
  auto r = co_await stream->read();
  EXPECT_TRUE(r.is_data() && text_of(r.chunk().bytes()) == "ok");
  *done = true;
}

// Stream 1 is held back by its reader; stream 3 is watched for "ok". The
// peer's frames for both come from `flood`.
struct HeldBack {
  // Optional because the streams exist only after open_held_back, and because reset() is how a
  // scenario drops the held one while the other goes on.
  std::optional<MuxStream> held;
  std::optional<MuxStream> other;
  bool other_done = false;
};

// The flood argument is a coroutine that has not started; it runs from co_spawn on. It must start
// after both opens, since frames for ids that are not open are ignored. The order of the opens
// matters too: the first gets id 1 and the second id 3, the ids the floods use.
asio::awaitable<bool> open_held_back(MuxConnection& mux, HeldBack& h, asio::awaitable<void> flood) {
  auto held = co_await mux.open_stream(bytes_of("a"));
  auto other = co_await mux.open_stream(bytes_of("b"));
  EXPECT_TRUE(held.ok() && other.ok());
  if (!held || !other) co_return false;
  h.held.emplace(std::move(held).value());
  // The watcher gets the address of this stream, so it must be in its final place before the
  // watcher is spawned.
  h.other.emplace(std::move(other).value());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(flood), asio::detached);
  asio::co_spawn(ex, watch_stream(&*h.other, &h.other_done), asio::detached);
  co_return true;
}

asio::awaitable<void> backpressure_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  HeldBack h;
  if (!co_await open_held_back(mux, h, flood(&server))) co_return;

  while (mux.buffered_bytes() < 17 * kBig) co_await pause_briefly();
  // Give the dispatcher many chances to overrun the limit.
  for (int i = 0; i < 20; ++i) co_await pause_briefly();
  // An exact match: neither the 18th frame nor the two bytes for stream 3 may have been counted.
  EXPECT_EQ(mux.buffered_bytes(), 17 * kBig);
  EXPECT_FALSE(h.other_done);

  std::size_t total = 0;
  for (int i = 0; i < 18; ++i) {
    // The first read takes 60000 bytes off the count, leaving 960,000. The waiting frame then
    // fits, at 1,020,000, and delivery goes on to stream 3.
    auto r = co_await h.held->read();
    EXPECT_TRUE(r.is_data());
    if (r.is_data()) total += r.chunk().size();
  }
  EXPECT_EQ(total, 18 * kBig);
  while (!h.other_done) co_await pause_briefly();
  EXPECT_EQ(mux.buffered_bytes(), 0u);
}

TEST(Mux, SlowReaderStopsDeliveryAtOneMebibyte) {
  StreamPair pair;
  run(pair.net.io, backpressure_scenario(&pair));
}

asio::awaitable<void> drop_releases_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  auto s = co_await mux.open_stream(bytes_of("a"));
  EXPECT_TRUE(s.ok());
  if (!s) co_return;
  co_await peer_send(server, 1, MuxFlags::DATA, base::Bytes(1000, 'x'));
  // A frame on stream 0 arrives through recv_control. It is sent after the 1000 bytes, so
  // receiving it shows that those have been handled and the count below can be checked without a
  // wait.
  co_await peer_send(server, 0, MuxFlags::DATA, bytes_of("ctl"));
  auto ctl = co_await mux.recv_control();
  EXPECT_TRUE(ctl && text_of(*ctl) == "ctl");
  EXPECT_EQ(mux.buffered_bytes(), 1000u);
  { MuxStream gone = std::move(s).value(); }
  // Unread bytes of a dropped stream no longer hold back the connection.
  EXPECT_EQ(mux.buffered_bytes(), 0u);
  EXPECT_EQ(mux.open_streams(), 0u);
}

TEST(Mux, DroppingAStreamReleasesItsBufferedBytes) {
  StreamPair pair;
  run(pair.net.io, drop_releases_scenario(&pair));
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Waits up to `ms` for the flag; a scenario that gives up stops the loop, so
// a regression fails the test instead of hanging it.
asio::awaitable<bool> within_ms(int ms, const bool& flag) {
  // Counts nominal sleeps of 5 ms, so 3000 ms means up to 600 checks and the real time can be
  // somewhat longer. The flag is a reference and has to outlive the wait.
  for (int waited = 0; !flag && waited < ms; waited += 5) co_await sleep_ms(5);
  co_return flag;
}

// Many small frames overfill stream 1's queue while its reader holds back;
// dropping the stream must free the dispatcher waiting for room there, or
// stream 3's frame behind them is never delivered.
asio::awaitable<void> small_flood(VeilTlsStream* server) {
  // Twenty frames more than the queue holds, so the dispatcher has to wait on stream 1 before it
  // can reach stream 3's frame.
  for (std::size_t i = 0; i < kMuxStreamQueue + 20; ++i) co_await peer_send(*server, 1, MuxFlags::DATA, bytes_of("x"));
  co_await peer_send(*server, 3, MuxFlags::DATA | MuxFlags::FIN, bytes_of("ok"));
}

asio::awaitable<void> drop_wakes_dispatcher_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  HeldBack h;
  if (!co_await open_held_back(mux, h, small_flood(&server))) co_return;
  // One byte per frame: the queue is full and one more frame is waiting.
  while (mux.buffered_bytes() < kMuxStreamQueue + 1) co_await pause_briefly();
  // Gives stream 3's frame time to slip past the waiting one, which the next check rules out.
  co_await sleep_ms(20);
  EXPECT_FALSE(h.other_done);
  h.held.reset();
  EXPECT_TRUE(co_await within_ms(3000, h.other_done));
  // If the watcher is still waiting, it keeps the loop busy and holds pointers into h, which ends
  // with this coroutine.
  if (!h.other_done) pair->net.io.stop();
}

TEST(Mux, DroppingAStreamWakesTheDispatcherWaitingForItsQueue) {
  StreamPair pair;
  run(pair.net.io, drop_wakes_dispatcher_scenario(&pair));
}

// Writes 60000-byte chunks until `stop` is set, then sends FIN; a failed
// write ends it early and sets `failed`.
asio::awaitable<void> write_until(MuxStream* stream, const bool* stop, int* writes, bool* failed) {
  // The flag is looked at between writes only. A write that is waiting for room when it is set
  // still completes first, and the FIN follows it.
  while (!*stop) {
    auto st = co_await stream->write(base::Bytes(60000, 'w'));
    if (!st) {
      *failed = true;
      co_return;
    }
    // Counts completed writes, so the number stands still while a write waits for room.
    // until_stalled relies on this.
    ++*writes;
  }
  auto fin = co_await stream->shutdown_write();
  EXPECT_TRUE(fin.ok());
}

// Returns once the writer has made no progress for 100 ms: it waits for room.
asio::awaitable<void> until_stalled(const int& writes) {
  // Starting from -1 forces at least one sleep, even if nothing has been written yet. It returns
  // when two samples 100 ms apart are equal, for example 40 and 40.
  for (int last = -1; writes != last;) {
    last = writes;
    co_await sleep_ms(100);
  }
}

asio::awaitable<void> open_one(MuxConnection* mux, bool* done, std::optional<MuxError::Kind>* error,
                               std::optional<MuxStream>* opened) {
  auto s = co_await mux->open_stream(bytes_of("late"));
  if (!s) *error = s.error().kind;
  else opened->emplace(std::move(s).value());
  *done = true;
}

// The peer reads nothing, so the socket, then the stream's outbound lane
// fill up and its writer waits for room. A stream opened meanwhile is not
// held up behind that backlog, and its writer waits for its own lane in
// turn. When the connection then ends, both writers must fail instead of
// waiting forever.
asio::awaitable<void> blocked_senders_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  auto stream = co_await mux.open_stream(bytes_of("a"));
  EXPECT_TRUE(stream.ok());
  if (!stream) co_return;
  auto ex = co_await asio::this_coro::executor;
  const bool never = false;
  int writes = 0;
  bool write_failed = false;
  asio::co_spawn(ex, write_until(&*stream, &never, &writes, &write_failed), asio::detached);
  co_await until_stalled(writes);
  bool open_done = false;
  std::optional<MuxError::Kind> open_error;
  std::optional<MuxStream> late;
  asio::co_spawn(ex, open_one(&mux, &open_done, &open_error, &late), asio::detached);
  co_await sleep_ms(20);
  EXPECT_TRUE(open_done);
  EXPECT_EQ(open_error, std::nullopt);
  EXPECT_FALSE(write_failed);
  if (!late) co_return;
  int late_writes = 0;
  bool late_failed = false;
  asio::co_spawn(ex, write_until(&*late, &never, &late_writes, &late_failed), asio::detached);
  co_await until_stalled(late_writes);
  EXPECT_FALSE(late_failed);
  server.socket().close();  // unread data: the client sees a reset
  EXPECT_TRUE(co_await within_ms(3000, write_failed));
  EXPECT_TRUE(co_await within_ms(3000, late_failed));
  if (!write_failed || !late_failed) pair->net.io.stop();
}

TEST(Mux, SendersWaitingForRoomFailWhenTheConnectionEnds) {
  StreamPair pair;
  run(pair.net.io, blocked_senders_scenario(&pair));
}

// A stream dropped while the command queue is full still resets: the RST
// waits for room instead of being lost, which would leave the peer relaying
// for nobody.
asio::awaitable<void> reset_waits_for_room_scenario(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  auto busy = co_await mux.open_stream(bytes_of("a"));
  // The second open gets id 3, the id whose RST is looked for below.
  auto dropped = co_await mux.open_stream(bytes_of("b"));
  EXPECT_TRUE(busy.ok() && dropped.ok());
  if (!busy || !dropped) co_return;
  bool stop = false;
  int writes = 0;
  bool write_failed = false;
  asio::co_spawn(co_await asio::this_coro::executor, write_until(&*busy, &stop, &writes, &write_failed),
                 asio::detached);
  co_await until_stalled(writes);
  { MuxStream gone = std::move(dropped).value(); }
  // The writer is still waiting for room at this point. Once the peer starts reading, that write
  // completes, the writer sees the flag and sends FIN, and the FIN gives the loop below its end.
  stop = true;
  // Every frame in order until the busy stream's FIN.
  bool reset_seen = false;
  // Reading here is what frees room for the waiting RST. The RST has to come before stream 1's
  // FIN, because the loop stops there and would not see a later one.
  for (;;) {
    WireFrame f = co_await peer_recv(server);
    if (f.id == 3 && f.flags == MuxFlags::RST) reset_seen = true;
    if (f.id == 1 && (f.flags & MuxFlags::FIN)) break;
    // A keep-alive also has id 0 but a flags byte of 1, so it is not mistaken for a failed read.
    if (f.id == 0 && f.flags == 0) break;  // the read failed
  }
  EXPECT_TRUE(reset_seen);
}

TEST(Mux, DroppedStreamResetsEvenWhenTheQueueIsFull) {
  StreamPair pair;
  run(pair.net.io, reset_waits_for_room_scenario(&pair));
}

// Both ends run the multiplexer: the server role accepts what the client opens.
asio::awaitable<void> echo_server(MuxConnection* server) {
  auto s = co_await server->accept_stream();
  EXPECT_TRUE(s.has_value());
  if (!s) co_return;
  // The payload of the OPEN frame comes out as the first chunk, ahead of the data that follows.
  auto request = co_await s->read();
  EXPECT_TRUE(request.is_data() && text_of(request.chunk().bytes()) == "hello-request");
  // Waits for the client's FIN before answering, so a client that read the answer without shutting
  // down its write side first would leave both ends waiting.
  auto body = co_await read_all(*s);
  {
    auto got = co_await s->write(bytes_of("echo:" + body));
    EXPECT_TRUE(got.ok());
  }
  {
    auto got = co_await s->shutdown_write();
    EXPECT_TRUE(got.ok());
  }
}

asio::awaitable<void> both_roles_scenario(StreamPair* pair) {
  MuxOptions so;
  so.role = MuxRole::Server;
  auto server = start_mux(pair->server(), so);
  auto client = start_mux(pair->client(), client_options());
  asio::co_spawn(co_await asio::this_coro::executor, echo_server(&server), asio::detached);
  auto s = co_await client.open_stream(bytes_of("hello-request"));
  EXPECT_TRUE(s.ok());
  if (!s) co_return;
  {
    auto got = co_await s->write(bytes_of("ping"));
    EXPECT_TRUE(got.ok());
  }
  {
    auto got = co_await s->shutdown_write();
    EXPECT_TRUE(got.ok());
  }
  {
    auto got = co_await read_all(*s);
    EXPECT_EQ(got, "echo:ping");
  }
  // The server role opens nothing itself.
  auto refused = co_await server.open_stream(bytes_of("x"));
  EXPECT_FALSE(refused.ok());
}

TEST(Mux, ServerRoleAcceptsClientStreams) {
  StreamPair pair;
  run(pair.net.io, both_roles_scenario(&pair));
}

// Several streams echo through a server-role multiplexer while the
// io_context runs on two threads.
constexpr int kEchoStreams = 8;
// 40 * 3000 = 120,000 bytes per stream in each direction, or 960,000 over the eight streams.
constexpr int kEchoChunks = 40;
constexpr std::size_t kEchoChunk = 3000;

// Takes the stream by value, so the coroutine owns it and drops it after the FIN. The request is
// read but not echoed, which is why the client expects nothing but its chunks back.
asio::awaitable<void> echo_one(MuxStream stream) {
  auto request = co_await stream.read();
  EXPECT_TRUE(request.is_data());
  for (;;) {
    auto chunk = co_await stream.read();
    EXPECT_FALSE(chunk.is_reset());
    if (!chunk.is_data()) break;
    base::Bytes back(chunk.chunk().bytes().begin(), chunk.chunk().bytes().end());
    auto st = co_await stream.write(std::move(back));
    EXPECT_TRUE(st.ok());
  }
  auto st = co_await stream.shutdown_write();
  EXPECT_TRUE(st.ok());
}

// Each stream gets a coroutine of its own, so that accepting the next one does not wait for an
// echo to finish.
asio::awaitable<void> accept_echoes(MuxConnection* server) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < kEchoStreams; ++i) {
    auto s = co_await server->accept_stream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    asio::co_spawn(ex, echo_one(std::move(*s)), asio::detached);
  }
}

asio::awaitable<void> roundtrip_body(MuxConnection* client, int index, std::atomic<int>* matched);

// Counts only after roundtrip_body has returned and its MuxStream is destroyed. If the body
// counted itself, the scenario could see eight finished while a handle was still alive, and its
// check for zero open streams would fail now and then.
asio::awaitable<void> echo_roundtrip(MuxConnection* client, int index, std::atomic<int>* matched,
                                     std::atomic<int>* finished) {
  co_await roundtrip_body(client, index, matched);
  finished->fetch_add(1);
}

asio::awaitable<void> roundtrip_body(MuxConnection* client, int index, std::atomic<int>* matched) {
  auto s = co_await client->open_stream(bytes_of("req"));
  EXPECT_TRUE(s.ok());
  if (s) {
    // A letter per stream, from 'a' for index 0 to 'h' for index 7, so bytes delivered to the
    // wrong stream spoil the comparison.
    const auto fill = static_cast<std::uint8_t>('a' + index);
    for (int i = 0; i < kEchoChunks; ++i) {
      base::Bytes chunk(kEchoChunk, fill);
      auto st = co_await s->write(std::move(chunk));
      EXPECT_TRUE(st.ok());
    }
    auto st = co_await s->shutdown_write();
    EXPECT_TRUE(st.ok());
    // Reading starts after all chunks are written, so echoes can pile up in the client meanwhile.
    // All eight streams together stay at 960,000 bytes, under the 1 MiB limit.
    auto echoed = co_await read_all(*s);
    if (echoed == std::string(kEchoChunks * kEchoChunk, static_cast<char>(fill))) matched->fetch_add(1);
  }
}

asio::awaitable<void> threaded_echo_scenario(StreamPair* pair, std::atomic<int>* matched) {
  MuxOptions so;
  so.role = MuxRole::Server;
  auto server = start_mux(pair->server(), so);
  auto client = start_mux(pair->client(), client_options());
  auto ex = co_await asio::this_coro::executor;
  std::atomic<int> finished{0};
  asio::co_spawn(ex, accept_echoes(&server), asio::detached);
  for (int i = 0; i < kEchoStreams; ++i)
    asio::co_spawn(ex, echo_roundtrip(&client, i, matched, &finished), asio::detached);
  while (finished.load() < kEchoStreams) co_await pause_briefly();
  EXPECT_EQ(client.open_streams(), 0u);
}

TEST(Mux, StreamsEchoIntactAcrossThreads) {
  StreamPair pair;
  std::atomic<int> matched{0};
  // Spawned before either thread calls run(), because run() returns at once when the io_context
  // has no work.
  asio::co_spawn(pair.net.io, threaded_echo_scenario(&pair, &matched), vorn::test::rethrow_if);
  std::thread helper([&pair] { pair.net.io.run(); });
  pair.net.io.run();
  // The helper uses the pair by reference and adds to matched, so it must be finished before the
  // result is read and the pair is destroyed.
  helper.join();
  EXPECT_EQ(matched.load(), kEchoStreams);
}

// A client-role mux does not accept streams. The refusal is an RST on the peer's own id; the
// connection goes on and no slot is taken.
asio::awaitable<void> client_refuses_peer_open(StreamPair* pair) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  co_await peer_send(server, 2, MuxFlags::OPEN, bytes_of("req"));
  auto f = co_await peer_recv(server);
  EXPECT_EQ(f.id, 2u);
  EXPECT_EQ(f.flags, MuxFlags::RST);
  EXPECT_EQ(mux.open_streams(), 0u);
  EXPECT_TRUE(mux.is_alive());
}

TEST(Mux, ClientResetsStreamsThePeerOpens) {
  StreamPair pair;
  run(pair.net.io, client_refuses_peer_open(&pair));
}

// One CAPS exchange: what the server sends first and what the client must make of it. The two
// limits are the expected negotiated values and are not looked at in the error cases.
struct CapsCase {
  std::optional<ControlFrame> server_first;  // nullopt: the server closes instead
  std::string error;                         // empty: success
  std::uint16_t max_streams = 0;
  std::uint32_t max_inflight = 0;
};

asio::awaitable<void> caps_scenario(StreamPair* pair, CapsCase c) {
  VeilTlsStream server = pair->server();
  auto mux = start_mux(pair->client(), client_options());
  if (c.server_first) {
    auto bytes = encode_control(*c.server_first);
    EXPECT_TRUE(bytes.ok());
    co_await peer_send(server, 0, MuxFlags::DATA, std::move(bytes).value());
  } else {
    server.socket().close();
  }
  auto result = co_await exchange_caps(mux);
  if (!c.error.empty()) {
    EXPECT_FALSE(result.ok());
    if (!result) {
      EXPECT_EQ(result.error().text, c.error);
    }
    co_return;
  }
  EXPECT_TRUE(result.ok());
  if (!result) co_return;
  EXPECT_EQ(result->max_streams, c.max_streams);
  EXPECT_EQ(result->max_inflight_bytes, c.max_inflight);
  // The client offers 0x2f and the server 0x3. The result keeps the common bits, 0x3.
  EXPECT_EQ(result->flags, 0x2fu & 0x3u);
  auto answer = co_await peer_recv(server);
  EXPECT_EQ(answer.id, 0u);
  EXPECT_EQ(answer.flags, MuxFlags::DATA);
  auto decoded = decode_control(answer.payload);
  // The answer carries the client's own offer, not the negotiated result: 64 streams, 0x40000
  // bytes and flags 0x2f, even where 16 streams were agreed.
  EXPECT_TRUE(decoded && *decoded == ControlFrame(Caps{0, 0x2f, 64, 0x40000, 1}));
}

TEST(Mux, ExchangeCaps) {
  // The smaller limit wins: 16 against 64 gives 16, and 1000 against 64 gives 64. An inflight
  // value of 0 leaves the client's 0x40000 in force, while 100000 is below that and is taken. The
  // fourth row shows that version 0 alone is not enough to be accepted.
  const CapsCase cases[] = {
      {ControlFrame(Caps{0, 0x3, 16, 0, 2}), "", 16, 0x40000},
      {ControlFrame(Caps{0, 0x3, 1000, 100000, 2}), "", 64, 100000},
      {ControlFrame(Caps{1, 0x3, 16, 0, 1}), "server CAPS violates v0 (version=1)"},
      {ControlFrame(Caps{0, 0, 16, 0, 1}), "server CAPS violates v0 (version=0)"},
      {ControlFrame(HeartbeatPong{{0, 0, 0, 5}}), "expected CAPS, got HeartbeatPong { token: [0, 0, 0, 5] }"},
      {std::nullopt, "connection closed before CAPS"},
  };
  for (const auto& c : cases) {
    StreamPair pair;
    run(pair.net.io, caps_scenario(&pair, c));
  }
}

}  // namespace
}  // namespace vorn::cloak
