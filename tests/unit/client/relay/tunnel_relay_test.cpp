// relay_tunnel and the timed stream read over a real multiplexed pair: the
// client-role side relays to an application socket, the test plays the
// serving side through a server-role multiplexer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "../../cloak/stream_fixture.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/tunnel_relay.hpp"
#include "client/relay/tunnel_relay_body.hpp"
#include "cloak/mux_connection.hpp"
#include "event_loop.hpp"
#include "memory_stream.hpp"
#include "native_socket.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using base::use_tuple;
using cloak::MuxConnection;
using cloak::MuxStream;
using vorn::test::MemoryStream;

base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Everything until the end of the stream, or "<reset>" appended on a reset.
asio::awaitable<std::string> drain(MuxStream& s) {
  std::string out;
  for (;;) {
    auto r = co_await s.read();
    if (r.is_reset()) co_return out + "<reset>";
    if (r.is_end()) co_return out;
    out.append(r.chunk().bytes().begin(), r.chunk().bytes().end());
  }
}

// Everything until the connection ends, then how it ended: "<eof>" for a
// FIN, "<reset>" for an abortive close. A socket or an in-memory stream.
template <typename Stream>
asio::awaitable<std::string> read_to_end(Stream& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return out + "<eof>";
    if (ec == asio::error::connection_reset) co_return out + "<reset>";
    if (ec) co_return out + "<" + ec.message() + ">";
  }
}

struct Harness {
  cloak::fixture::StreamPair pair;
  // The serving side's end of the tunnel connection, to cut it under the streams.
  tcp::socket::native_handle_type server_fd = pair.net.server.native_handle();
  tcp::socket app{pair.net.io};      // the application's end
  tcp::socket inbound{pair.net.io};  // the client's end of the application connection
  // Dropped when the scenario is over, which ends both dispatchers.
  std::optional<MuxConnection> client{cloak::start_mux(pair.client(), {})};
  std::optional<MuxConnection> server{cloak::start_mux(pair.server(), server_options())};

  void finish() {
    client.reset();
    server.reset();
  }

  Harness() {
    tcp::acceptor acceptor(pair.net.io, {asio::ip::address_v4::loopback(), 0});
    app.connect(acceptor.local_endpoint());
    inbound = acceptor.accept();
  }
  static cloak::MuxOptions server_options() {
    cloak::MuxOptions o;
    o.role = cloak::MuxRole::Server;
    return o;
  }
};

// Echo: echoes until FIN, answering with FIN. Reset: resets the stream at
// once. Lost: sends "partial", then the whole tunnel connection is cut.
enum class Serving { Echo, Reset, Lost };

// The serving side: reads the request, then serves the stream as `how` says.
asio::awaitable<void> serve(MuxConnection* server, Serving how, std::string* seen) {
  auto s = co_await server->accept_stream();
  if (!s) co_return;
  auto request = co_await s->read();
  EXPECT_TRUE(request.is_data());
  if (how == Serving::Reset) co_return;  // dropping the unfinished stream resets it
  if (how == Serving::Lost) {
    co_await s->write(bytes_of("partial"));
    *seen = co_await drain(*s);  // no FIN comes: this ends with the connection
    co_return;
  }
  *seen = co_await drain(*s);
  co_await s->write(bytes_of("echo:" + *seen));
  co_await s->shutdown_write();
}

struct Outcome {
  DirectStatus status = base::Unit{};
  std::string app_received;
  bool relaying_without_nagle = false;  // seen on the client's socket while the relay ran
};

// The application sends `send` and its FIN, then reads to the end. With
// Serving::Lost it keeps its side open and cuts the tunnel connection once
// "partial" has arrived.
asio::awaitable<void> application(Harness* h, std::string send, Serving how, Outcome* out) {
  co_await asio::async_write(h->app, asio::buffer(send), use_tuple);
  if (how != Serving::Lost) h->app.shutdown(tcp::socket::shutdown_send);
  if (how == Serving::Lost) {
    std::array<char, 7> partial{};
    auto [ec, n] = co_await asio::async_read(h->app, asio::buffer(partial), use_tuple);
    out->app_received.assign(partial.data(), n);
    tcp::no_delay nodelay;
    h->inbound.get_option(nodelay);
    out->relaying_without_nagle = nodelay.value();
    vorn::test::shutdown_native_socket(h->server_fd);
  }
  out->app_received += co_await read_to_end(h->app);
}

asio::awaitable<void> relay_side(Harness* h, std::optional<TunnelFirstMessage> first_data, AppInput input,
                                 Outcome* out) {
  auto stream = co_await h->client->open_stream(bytes_of("req"));
  EXPECT_TRUE(stream.ok());
  if (!stream) co_return;
  std::optional<TunnelFirstMessage> first = std::move(first_data);
  out->status = co_await relay_tunnel(h->inbound, *stream, std::move(first), input);
  asio::error_code ignored;
  h->inbound.close(ignored);
}

asio::awaitable<int> scenario(Harness* h, Serving how, std::optional<TunnelFirstMessage> first, Outcome* out,
                              std::string* seen, std::string send = "ping", AppInput input = AppInput::Open) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, serve(&*h->server, how, seen), asio::detached);
  asio::co_spawn(ex, application(h, std::move(send), how, out), asio::detached);
  co_await relay_side(h, std::move(first), input, out);
  h->finish();
  co_return 0;
}

TEST(TunnelRelay, CarriesBothWaysWithHalfClose) {
  Harness h;
  Outcome out;
  std::string seen;
  vorn::test::run_to_end(h.pair.net.io, scenario(&h, Serving::Echo, std::nullopt, &out, &seen));
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(seen, "ping");  // the application's FIN reached the server after its bytes
  EXPECT_EQ(out.app_received, "echo:ping<eof>");
}

// The caller already read the application's FIN (SOCKS5 early data): it
// reaches the server without another read of the application's socket.
TEST(TunnelRelay, AnEndAlreadyReadTravelsAsFin) {
  Harness h;
  Outcome out;
  std::string seen = "?";
  vorn::test::run_to_end(h.pair.net.io, scenario(&h, Serving::Echo, std::nullopt, &out, &seen, "", AppInput::Ended));
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(seen, "");
  EXPECT_EQ(out.app_received, "echo:<eof>");
}

TEST(TunnelRelay, FirstMessageReachesTheApplicationFirst) {
  Harness h;
  Outcome out;
  std::string seen;
  base::Bytes early = bytes_of("hello|");
  TunnelFirstMessage first{cloak::MuxChunk(std::move(early), 0)};
  vorn::test::run_to_end(h.pair.net.io, scenario(&h, Serving::Echo, std::move(first), &out, &seen));
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.app_received, "hello|echo:ping<eof>");
}

// Only the peer's FIN gives the application a FIN; a reset stream or a lost
// tunnel connection ends the relay quietly and resets the application's
// connection, so that a cut-short answer never passes for a whole one.
TEST(TunnelRelay, TunnelFailuresResetTheApplication) {
  const struct {
    Serving how;
    const char* received;
  } cases[] = {
      {Serving::Reset, "<reset>"},
      {Serving::Lost, "partial<reset>"},
  };
  for (const auto& c : cases) {
    Harness h;
    Outcome out;
    std::string seen;
    vorn::test::run_to_end(h.pair.net.io, scenario(&h, c.how, std::nullopt, &out, &seen));
    EXPECT_TRUE(out.status.ok()) << out.status.error().text;
    EXPECT_EQ(out.app_received, c.received);
  }
}

// What the far side sends in small pieces (a greeting after the proxy's own
// reply) must not wait for the application's delayed ACK of the piece before.
TEST(TunnelRelay, SmallWritesReachTheApplicationAtOnce) {
  Harness h;
  Outcome out;
  std::string seen;
  vorn::test::run_to_end(h.pair.net.io, scenario(&h, Serving::Lost, std::nullopt, &out, &seen));
  EXPECT_EQ(out.app_received, "partial<reset>");
  EXPECT_TRUE(out.relaying_without_nagle);
}

// The application's side needs no socket: the same relay over an in-memory
// stream, for the normal end and for a reset.
asio::awaitable<void> memory_application(MemoryStream* end, Outcome* out) {
  co_await asio::async_write(*end, asio::buffer(std::string_view("ping")), use_tuple);
  asio::error_code ec;
  end->shutdown(asio::socket_base::shutdown_send, ec);
  out->app_received = co_await read_to_end(*end);
}

asio::awaitable<int> memory_scenario(Harness* h, Serving how, Outcome* out, std::string* seen) {
  auto ex = co_await asio::this_coro::executor;
  auto [application_end, app] = MemoryStream::pair(ex);
  asio::co_spawn(ex, serve(&*h->server, how, seen), asio::detached);
  asio::co_spawn(ex, memory_application(&application_end, out), asio::detached);
  auto stream = co_await h->client->open_stream(bytes_of("req"));
  EXPECT_TRUE(stream.ok());
  if (stream) out->status = co_await relay_tunnel(app, *stream, std::nullopt);
  asio::error_code ignored;
  app.close(ignored);
  // The application reads on to its end before its stream goes away.
  while (out->app_received.empty()) co_await asio::post(ex, asio::use_awaitable);
  h->finish();
  co_return 0;
}

TEST(TunnelRelay, RelaysAnyAsyncStream) {
  const struct {
    Serving how;
    const char* seen;
    const char* received;
  } cases[] = {
      {Serving::Echo, "ping", "echo:ping<eof>"},
      {Serving::Reset, "", "<reset>"},
  };
  for (const auto& c : cases) {
    Harness h;
    Outcome out;
    std::string seen;
    vorn::test::run_to_end(h.pair.net.io, memory_scenario(&h, c.how, &out, &seen));
    EXPECT_TRUE(out.status.ok()) << out.status.error().text;
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(out.app_received, c.received);
  }
}

// A flow accepted on another worker: alone on its connection it moves to the
// connection's worker (its socket left closed here), beside another stream
// it stays where it is; the bytes and both half-closes come through either way.
asio::awaitable<void> relay_from_elsewhere(Harness* h, tcp::socket* inbound, Outcome* out, bool* left_open) {
  auto stream = co_await h->client->open_stream(bytes_of("req"));
  EXPECT_TRUE(stream.ok());
  if (!stream) co_return;
  out->status = co_await relay_tunnel_beside_connection(*inbound, *stream, std::nullopt);
  *left_open = inbound->is_open();
  asio::error_code ignored;
  inbound->close(ignored);
}

asio::awaitable<void> ping_and_read(tcp::socket* app, Outcome* out) {
  co_await asio::async_write(*app, asio::buffer(std::string_view("ping")), use_tuple);
  app->shutdown(tcp::socket::shutdown_send);
  out->app_received = co_await read_to_end(*app);
}

struct Elsewhere {
  bool beside_another = false;
  Outcome out;
  std::string seen, other_seen;
  bool left_open = false;
};

asio::awaitable<int> elsewhere_scenario(Harness* h, vorn::test::EventLoop* loop, tcp::socket* app, tcp::socket* inbound,
                                        Elsewhere* e) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<MuxStream> other;
  if (e->beside_another) {
    asio::co_spawn(ex, serve(&*h->server, Serving::Echo, &e->other_seen), asio::detached);
    auto opened = co_await h->client->open_stream(bytes_of("other"));
    EXPECT_TRUE(opened.ok());
    if (opened) other.emplace(std::move(*opened));
  }
  asio::co_spawn(ex, serve(&*h->server, Serving::Echo, &e->seen), asio::detached);
  asio::co_spawn(ex, ping_and_read(app, &e->out), asio::detached);
  co_await asio::co_spawn(loop->executor(), relay_from_elsewhere(h, inbound, &e->out, &e->left_open),
                          asio::use_awaitable);
  other.reset();
  h->finish();
  co_return 0;
}

TEST(TunnelRelay, AFlowAloneOnItsConnectionMovesToTheConnectionsWorker) {
  for (const bool beside_another : {false, true}) {
    SCOPED_TRACE(beside_another ? "beside another stream" : "alone");
    Harness h;
    vorn::test::EventLoop loop;
    tcp::acceptor acceptor(h.pair.net.io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket app(h.pair.net.io);
    app.connect(acceptor.local_endpoint());
    tcp::socket inbound = acceptor.accept(loop.executor());
    Elsewhere e;
    e.beside_another = beside_another;
    vorn::test::run_to_end(h.pair.net.io, elsewhere_scenario(&h, &loop, &app, &inbound, &e));
    EXPECT_TRUE(e.out.status.ok()) << e.out.status.error().text;
    EXPECT_EQ(e.seen, "ping");
    EXPECT_EQ(e.out.app_received, "echo:ping<eof>");
#ifdef _WIN32
    // Windows before 8.1 keeps a socket with its context: then it stays too.
    if (!beside_another) continue;
#endif
    EXPECT_EQ(e.left_open, beside_another);
  }
}

// A timed read that runs out leaves the stream intact for the next read.
asio::awaitable<int> timed_read_scenario(Harness* h, std::vector<std::string>* log) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await h->client->open_stream(bytes_of("req"));
  EXPECT_TRUE(stream.ok());
  auto peer = co_await h->server->accept_stream();
  EXPECT_TRUE(peer.has_value());
  if (!stream || !peer) {
    h->finish();
    co_return 0;
  }
  co_await peer->read();  // the request
  auto quiet = co_await stream->read_within(std::chrono::milliseconds(30));
  log->push_back(quiet ? "data" : "timed out");
  co_await peer->write(bytes_of("late"));
  auto later = co_await stream->read_within(std::chrono::seconds(10));
  if (later && later->is_data())
    log->push_back(std::string(later->chunk().bytes().begin(), later->chunk().bytes().end()));
  co_await peer->shutdown_write();
  auto ended = co_await stream->read_within(std::chrono::seconds(10));
  log->push_back(ended && ended->is_end() ? "end" : "?");
  (void)ex;
  h->finish();
  co_return 0;
}

TEST(MuxStreamTimedRead, TimeoutLeavesTheStreamReadable) {
  Harness h;
  std::vector<std::string> log;
  vorn::test::run_to_end(h.pair.net.io, timed_read_scenario(&h, &log));
  EXPECT_EQ(log, (std::vector<std::string>{"timed out", "late", "end"}));
}

}  // namespace
}  // namespace vorn::client
