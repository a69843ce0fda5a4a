// vorn-server's [faults] switches, each seen from the client side with the
// text the client's own code produces for it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "cloak/mux_stream.hpp"
#include "cloak/vflow_codec.hpp"
#include "tunnel_peers.hpp"

namespace vorn::test {
namespace {

// The first chunk of a Connect stream to `port` after sending `data`: its
// text, the read error, or "end" (the first read does not wait past the
// end of the stream, so a never-answering server leaves this pending).
asio::awaitable<std::string> first_answer(cloak::MuxConnection mux, std::uint16_t port, std::string data) {
  auto stream = co_await mux.open_stream(connect_request(loopback_v4(), port));
  if (!stream) co_return stream.error().message();
  base::Bytes bytes(data.begin(), data.end());
  (void)co_await stream->write(std::move(bytes));
  auto chunk = co_await stream->read();
  if (chunk.is_reset()) co_return chunk.error().message();
  if (chunk.is_end()) co_return std::string("end");
  auto b = chunk.chunk().bytes();
  co_return std::string(b.begin(), b.end());
}

// Opens a stream to `port` and keeps it, idle, in `held`.
asio::awaitable<std::string> hold_open(cloak::MuxConnection mux, std::uint16_t port,
                                       std::optional<cloak::MuxStream>& held) {
  auto stream = co_await mux.open_stream(connect_request(loopback_v4(), port));
  if (!stream) co_return stream.error().message();
  held.emplace(std::move(*stream));
  co_return std::string();
}

// Pushes `total` bytes at the echo target and reads what comes back until
// the stream ends; the connection's end, as the client sees it.
asio::awaitable<std::string> push_until_cut(cloak::MuxConnection mux, std::uint16_t port, std::size_t total) {
  auto stream = co_await mux.open_stream(connect_request(loopback_v4(), port));
  if (!stream) co_return stream.error().message();
  for (std::size_t sent = 0; sent < total; sent += 16384) {
    base::Bytes chunk(16384, 0x5a);
    if (!co_await stream->write(std::move(chunk))) break;
  }
  std::size_t back = 0;
  for (;;) {
    auto chunk = co_await stream->read();
    if (!chunk.is_data()) break;
    back += chunk.chunk().size();
  }
  if (back >= total) co_return std::string("everything came back");
  if (mux.is_alive()) co_return std::string("connection still alive");
  auto end = mux.end_error();
  co_return end ? end->message() : std::string("ended without error");
}

asio::awaitable<std::optional<std::string>> next_control(cloak::MuxConnection mux) {
  auto message = co_await mux.recv_control();
  if (!message) co_return std::nullopt;
  auto frame = cloak::decode_control(*message);
  co_return frame ? cloak::describe_control(*frame) : frame.error().message();
}

asio::awaitable<void> send_ping(cloak::MuxConnection mux) {
  base::Bytes frame = *cloak::encode_control(cloak::HeartbeatPing{{0, 0, 0, 9}});
  (void)co_await mux.send_control(std::move(frame));
}

TEST(TunnelServerFaults, CapsFaultsGiveTheExchangeItsErrors) {
  const struct {
    std::string faults;
    std::string error;
  } cases[] = {
      {"wrong_first_control = true", "expected CAPS, got HeartbeatPong { token: [0, 0, 0, 0] }"},
      {"refuse_auth = true", "connection closed before CAPS"},
  };
  for (const auto& c : cases) {
    ClientSide client;
    ServerUnderTest server(ServerMode::Standard, "", c.faults);
    EXPECT_EQ(client.run(dial(server.params(), true)).error, c.error) << c.faults;
  }
}

TEST(TunnelServerFaults, DelayedCapsArriveLateAndWithheldCapsNever) {
  ClientSide client;
  {
    ServerUnderTest server(ServerMode::Standard, "", "delay_caps_ms = 300");
    const auto start = std::chrono::steady_clock::now();
    auto dialed = client.run(dial(server.params(), true));
    EXPECT_EQ(dialed.error, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
  std::future<std::optional<std::string>> caps;
  {
    ServerUnderTest server(ServerMode::Standard, "", "withhold_caps = true");
    auto dialed = client.run(dial(server.params(), false));
    ASSERT_EQ(dialed.error, "");
    caps = asio::co_spawn(client.io(), next_control(*dialed.mux), asio::use_future);
    // Nothing on stream 0, though the connection is otherwise served.
    EXPECT_EQ(caps.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_EQ(client.run(first_answer(*dialed.mux, client.echo().port(), "served")), "served");
  }
  // The server is gone, so the pending read ends before the client side does.
  EXPECT_EQ(caps.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(TunnelServerFaults, IgnoredHeartbeatsGetNoPong) {
  ClientSide client;
  std::future<std::optional<std::string>> pong;
  {
    ServerUnderTest server(ServerMode::Standard, "", "ignore_heartbeats = true");
    auto dialed = client.run(dial(server.params(), true));
    ASSERT_EQ(dialed.error, "");
    client.run(send_ping(*dialed.mux));
    pong = asio::co_spawn(client.io(), next_control(*dialed.mux), asio::use_future);
    EXPECT_EQ(pong.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  }
  EXPECT_EQ(pong.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(TunnelServerFaults, StreamFaults) {
  ClientSide client;
  {
    ServerUnderTest server(ServerMode::Standard, "", "reset_streams = true");
    auto dialed = client.run(dial(server.params(), true));
    ASSERT_EQ(dialed.error, "");
    EXPECT_EQ(client.run(first_answer(*dialed.mux, client.echo().port(), "hello")), reset_text());
  }
  {
    // The target gets the bytes; the client never hears back.
    ServerUnderTest server(ServerMode::Standard, "advertise_connect_confirmation = true",
                           "never_confirm_connect = true");
    auto dialed = client.run(dial(server.params(), true));
    ASSERT_EQ(dialed.error, "");
    EXPECT_EQ(dialed.caps->flags, 0xe1u);  // bit 5 as configured, for the client's 10 s confirmation wait
    const auto before = client.echo_received();
    auto answer =
        asio::co_spawn(client.io(), first_answer(*dialed.mux, client.echo().port(), "hello"), asio::use_future);
    for (int i = 0; i < 200 && client.echo_received() < before + 5; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(client.echo_received(), before + 5);
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  }
  // Alone on its connection the stream runs beside the dispatcher; behind a
  // stream that stays open it runs on another thread of the server, which
  // must cut the connection all the same.
  for (const bool beside_another : {false, true}) {
    SCOPED_TRACE(beside_another ? "beside another stream" : "alone");
    ServerUnderTest server(ServerMode::Standard, "", "close_after_bytes = 100000");
    auto dialed = client.run(dial(server.params(), true));
    ASSERT_EQ(dialed.error, "");
    std::optional<cloak::MuxStream> held;
    if (beside_another) {
      ASSERT_EQ(client.run(hold_open(*dialed.mux, client.echo().port(), held)), "");
    }
    // The cut shows on whichever side of the dispatcher meets it first.
    const std::string cut = client.run(push_until_cut(*dialed.mux, client.echo().port(), 1024 * 1024));
    EXPECT_TRUE(cut == "mux encode/decode: mux I/O: early eof" || cut == "mux encode/decode: mux I/O: Broken pipe" ||
                cut == "mux encode/decode: mux I/O: Connection reset by peer")
        << cut;
    EXPECT_TRUE(server.wait_for_line("fault switch: cutting the connection after "));
  }
}

}  // namespace
}  // namespace vorn::test
