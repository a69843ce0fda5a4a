// Round trip of a 32-byte ping-pong on one stream, alone and beside a
// saturating download on another stream of the same multiplexed connection
// (client and server-role mux over loopback, two threads). Prints both p99s
// and their ratio; run by hand: build/bench/mux_fairness [rounds] [plain]
// ("plain": without per-stream credit, as against a server that does not offer it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/output.hpp"
#include "cloak/caps_exchange.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/vflow_codec.hpp"
#include "stream_fixture.hpp"

namespace vorn::cloak {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPing = 32;
constexpr std::size_t kChunk = 16384;

std::atomic<bool> g_stop_download{false};
std::atomic<std::uint64_t> g_downloaded{0};

asio::awaitable<void> serve_download(MuxStream s) {
  while (!g_stop_download.load()) {
    base::Bytes chunk(kChunk, 0x64);
    if (!co_await s.write(std::move(chunk))) break;
  }
  (void)co_await s.shutdown_write();
}

asio::awaitable<void> serve_echo(MuxStream s) {
  for (;;) {
    auto r = co_await s.read();
    if (!r.is_data()) break;
    base::Bytes back(r.chunk().bytes().begin(), r.chunk().bytes().end());
    if (!co_await s.write(std::move(back))) break;
  }
}

asio::awaitable<void> serve(MuxConnection* server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await server->accept_stream();
    if (!s) co_return;
    auto request = co_await s->read();
    const bool down = request.is_data() && request.chunk().size() == 4;
    if (down) asio::co_spawn(ex, serve_download(std::move(*s)), asio::detached);
    else asio::co_spawn(ex, serve_echo(std::move(*s)), asio::detached);
  }
}

asio::awaitable<void> drain(MuxStream s) {
  for (;;) {
    auto r = co_await s.read();
    if (!r.is_data()) break;
    g_downloaded += r.chunk().size();
  }
}

asio::awaitable<std::vector<double>> ping_rounds(MuxStream& s, int rounds) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    base::Bytes ping(kPing, 0x70);
    if (!co_await s.write(std::move(ping))) break;
    std::size_t got = 0;
    while (got < kPing) {
      auto r = co_await s.read();
      if (!r.is_data()) co_return us;
      got += r.chunk().size();
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return us;
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  std::vector<double> alone, beside;
  double seconds_beside = 0;
  bool windows = false;
};

asio::awaitable<void> scenario(fixture::StreamPair* net, bool offer, int rounds, Figures* out) {
  MuxOptions so;
  so.role = MuxRole::Server;
  so.offer_stream_windows = offer;
  auto server = start_mux(net->server(), so);
  auto client = start_mux(net->client(), MuxOptions{});
  auto caps = encode_control(Caps{0, offer ? 0x41u : 0x01u, 1024, 0x1000000, 1});
  base::Bytes caps_bytes = std::move(caps).value();
  (void)co_await server.send_control(std::move(caps_bytes));
  auto negotiated = co_await exchange_caps(client);
  if (!negotiated) co_return;
  out->windows = client.stream_windows();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, serve(&server), asio::detached);

  base::Bytes ping_request(8, 0x70);
  auto ping = co_await client.open_stream(std::move(ping_request));
  if (!ping) co_return;
  (void)co_await ping_rounds(*ping, rounds / 10);  // warm-up
  out->alone = co_await ping_rounds(*ping, rounds);

  base::Bytes down_request(4, 0x64);
  auto down = co_await client.open_stream(std::move(down_request));
  if (!down) co_return;
  asio::co_spawn(ex, drain(std::move(down).value()), asio::detached);
  asio::steady_timer settle(ex, std::chrono::milliseconds(200));
  co_await settle.async_wait(asio::use_awaitable);
  const auto before = g_downloaded.load();
  const auto start = Clock::now();
  out->beside = co_await ping_rounds(*ping, rounds);
  out->seconds_beside = std::chrono::duration<double>(Clock::now() - start).count();
  out->seconds_beside = static_cast<double>(g_downloaded.load() - before) / out->seconds_beside;
  g_stop_download = true;
}

}  // namespace
}  // namespace vorn::cloak

int main(int argc, char** argv) {
  using namespace vorn::cloak;
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
  const bool offer = !(argc > 2 && std::string(argv[2]) == "plain");
  fixture::StreamPair net;
  net.no_delay();
  Figures f;
  auto work = asio::make_work_guard(net.net.io);
  std::thread helper([&] { net.net.io.run(); });
  auto done = asio::co_spawn(net.net.io, scenario(&net, offer, rounds, &f), asio::use_future);
  std::thread main_runner([&] { net.net.io.run(); });
  done.wait();
  work.reset();
  net.net.io.stop();
  helper.join();
  main_runner.join();
  const double alone = p99(f.alone), beside = p99(f.beside);
  char line[512];
  std::snprintf(line, sizeof line,
                "mux ping-pong %zu B, %d rounds, windows %s: alone p50 %.1f us p99 %.1f us; beside a download "
                "(%.0f MB/s) p50 %.1f us p99 %.1f us; p99 ratio %.2f; aim p99 <= %.1f us (2 x alone + 1 ms): %s",
                kPing, rounds, f.windows ? "on" : "off", median(f.alone), alone, f.seconds_beside / 1e6,
                median(f.beside), beside, alone > 0 ? beside / alone : 0.0, 2 * alone + 1000,
                beside <= 2 * alone + 1000 ? "met" : "missed");
  vorn::base::out_line(line);
  std::fflush(stdout);
  // The serving tasks are still parked on the connection: leave without unwinding them.
  std::_Exit(f.beside.size() == static_cast<std::size_t>(rounds) ? 0 : 1);
}
