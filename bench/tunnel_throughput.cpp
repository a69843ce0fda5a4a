// End-to-end throughput: bytes pushed client -> vorn-server -> loopback sink
// (one direction), over one stream and over 64 streams at once, next to a
// plain loopback TCP copy measured in the same run. Prints MB/s and CPU
// seconds per GiB for the client and the server process. Bounded by the
// size given (default 1 GiB); not part of the test suite.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/clock.hpp"
#include "base/use_tuple.hpp"
#include "child_process.hpp"
#include "cloak/caps_exchange.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/mux_frame.hpp"
#include "cloak/transport.hpp"
#include "cloak/vflow_codec.hpp"
#include "crypto/uuid.hpp"

namespace {

using namespace vorn;
using base::use_tuple;
constexpr std::size_t kChunk = 16384;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::string_view kUser = "6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13";

// User plus system time of another process, read from its Linux stat file and converted from clock
// ticks. The process must still exist when this is called.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may itself hold spaces or parentheses, so parsing starts after the
  // last ')' and the space behind it, at field 3. Skipping eleven fields from there leaves utime,
  // field 14, next.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Covers every thread of this process, the sink's included, which is why measure() subtracts the
// sink's share.
double self_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Needs a thread that has not been joined yet; gives 0 if it has no readable CPU clock.
double thread_cpu_seconds(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The loopback sink: reads every connection to EOF, then closes it. Runs on
// a thread of its own so its CPU time can be kept apart from the client's.
struct Sink {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which callers read back from local_endpoint(). The
  // acceptor is built on io, so it must stay declared after it.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::thread thread;

  static asio::awaitable<void> drain(asio::ip::tcp::socket socket) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      // EOF arrives as an error too. Returning destroys the socket, and that close is what both
      // copy routines wait for as proof that the sink has read everything.
      if (ec) co_return;
    }
  }
  static asio::awaitable<void> accept(asio::ip::tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), drain(std::move(socket)), asio::detached);
    }
  }
  Sink() {
    asio::co_spawn(io, accept(acceptor), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Sink() {
    // accept() always has another accept pending, so run() would not return by itself and the join
    // would hang without this stop.
    io.stop();
    thread.join();
  }
  double cpu() { return thread_cpu_seconds(thread.native_handle()); }
};

// Sends whole chunks, so a size that is no multiple of kChunk is rounded up; main() passes whole
// MiB, which divide evenly.
asio::awaitable<void> plain_copy(std::uint16_t port, std::size_t bytes) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, use_tuple);
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += kChunk)
    co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
  // Ends the sending side only, so the sink sees EOF while this socket can still receive its
  // close. Without that wait the clock would stop with data still in socket buffers.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::array<std::uint8_t, 1> byte{};
  co_await socket.async_read_some(asio::buffer(byte), use_tuple);  // the sink's close
}

// Returns an empty string on success and the error text otherwise. The caller starts one of these
// per stream, all on the same mux.
asio::awaitable<std::string> tunnel_copy(cloak::MuxConnection mux, std::uint16_t port, std::size_t bytes) {
  auto request = cloak::encode_request(cloak::VflowRequest::make(
      cloak::VflowCommand::Connect, base::Destination::ipv4(asio::ip::address_v4::loopback()), port));
  auto stream = co_await mux.open_stream(std::move(*request));
  if (!stream) co_return stream.error().message();
  static const std::vector<std::uint8_t> pattern(kChunk, 0x5a);
  // As the relays do: each chunk read (at most one TLS record's worth of
  // frame) is copied into the frame.
  for (std::size_t sent = 0; sent < bytes;) {
    // The last write is shorter when bytes is no multiple of kSingleRecordPayload.
    const std::size_t n = std::min(cloak::kSingleRecordPayload, bytes - sent);
    if (auto st = co_await stream->write(base::ByteSpan(pattern).first(n)); !st) co_return st.error().message();
    sent += n;
  }
  (void)co_await stream->shutdown_write();
  for (;;) {  // the sink's close comes back as the end of the stream
    auto chunk = co_await stream->read();
    if (chunk.is_reset()) co_return chunk.error().message();
    if (chunk.is_end()) co_return std::string();
  }
}

// Connects, starts the mux and exchanges caps, in that order, and hands the mux out only when all
// of it worked. Failures are printed here, so the caller only tests for nullopt.
asio::awaitable<std::optional<cloak::MuxConnection>> dial(cloak::TransportParams params) {
  auto transport = co_await cloak::connect_transport(std::move(params), base::system_clock());
  if (!transport) {
    std::fprintf(stderr, "dial failed: %s\n", transport.error().message().c_str());
    co_return std::nullopt;
  }
  auto mux = cloak::start_mux(std::move(*transport), 64);
  auto caps = co_await cloak::exchange_caps(mux);
  if (!caps) {
    std::fprintf(stderr, "caps failed: %s\n", caps.error().text.c_str());
    co_return std::nullopt;
  }
  co_return mux;
}

// Differences over one measured phase: elapsed wall time, and CPU seconds used by the client and
// by the server.
struct Figures {
  double seconds, client_cpu, server_cpu;
};

// Speed uses decimal megabytes but CPU cost uses binary GiB: 1 GiB in 2 s prints 537 MB/s, and 3
// CPU seconds for 2 GiB print 1.50.
void print(const char* name, std::size_t bytes, const Figures& f) {
  const double gib = static_cast<double>(bytes) / kGiB;
  std::printf("%-22s %8.0f MB/s   client %6.2f CPU s/GiB   server %6.2f CPU s/GiB\n", name,
              static_cast<double>(bytes) / f.seconds / 1e6, f.client_cpu / gib, f.server_cpu / gib);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t bytes = mib * 1024 * 1024;
  test::TempDir dir;
  const std::string make_cert =
      std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + dir.path() + "' >/dev/null";
  if (std::system(make_cert.c_str()) != 0) return 1;
  dir.write("server.toml", "listen = \"127.0.0.1:0\"\nusers = [\"" + std::string(kUser) + "\"]\ncertificate_file = \"" +
                               dir.path("server.pem") + "\"\nprivate_key_file = \"" + dir.path("server.key") +
                               "\"\nallow_loopback_targets = true\n");
  test::ChildProcess server({VORN_BINARY_DIR "/vorn-server", "--config", dir.path("server.toml")});
  auto started = server.out_line();
  const std::string prefix = "vorn-server listening on 127.0.0.1:";
  if (!started || started->rfind(prefix, 0) != 0) return 1;
  const auto port = static_cast<std::uint16_t>(std::stoi(started->substr(prefix.size())));

  Sink sink;
  // The client's runtime: one thread, kept running between the phases.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread client_thread([&io] { io.run(); });
  std::printf("%zu MiB one way (client -> target), 16 KiB plain writes, %zu-byte stream writes\n", mib,
              cloak::kSingleRecordPayload);

  auto measure = [&](auto&& body) {
    const double client0 = self_cpu_seconds() - sink.cpu(), server0 = process_cpu_seconds(server.pid());
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return Figures{seconds, self_cpu_seconds() - sink.cpu() - client0, process_cpu_seconds(server.pid()) - server0};
  };

  auto plain = measure(
      [&] { asio::co_spawn(io, plain_copy(sink.acceptor.local_endpoint().port(), bytes), asio::use_future).get(); });
  print("plain loopback TCP", bytes, plain);

  cloak::TransportParams params;
  params.server = {asio::ip::address_v4::loopback(), port};
  params.server_name = "localhost";
  params.uuid = *crypto::parse_uuid(kUser);
  params.certificate_mode = cloak::CertificateMode::None;
  const auto sink_port = sink.acceptor.local_endpoint().port();
  for (std::size_t streams : {std::size_t{1}, std::size_t{64}}) {
    auto mux = asio::co_spawn(io, dial(params), asio::use_future).get();
    if (!mux) return 1;
    auto figures = measure([&] {
      std::vector<std::future<std::string>> results;
      for (std::size_t i = 0; i < streams; ++i)
        results.push_back(asio::co_spawn(io, tunnel_copy(*mux, sink_port, bytes / streams), asio::use_future));
      for (auto& r : results)
        if (auto error = r.get(); !error.empty()) std::fprintf(stderr, "stream failed: %s\n", error.c_str());
    });
    print(streams == 1 ? "tunnel, 1 stream" : "tunnel, 64 streams", bytes, figures);
  }
  work.reset();
  io.stop();
  client_thread.join();
  return 0;
}
