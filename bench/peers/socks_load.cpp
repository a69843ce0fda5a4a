// peer_load: the load client of the peer comparison. Makes N HTTP GETs, K at
// a time, each on a new connection (through a SOCKS5 proxy, or straight to
// the origin), and prints requests/second and latency percentiles. With
// --hold it instead opens N connections, reports, and keeps them idle.
// Every run ends at --max-secs at the latest. Loopback use only.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vorn::base::use_tuple;

// Parses the command line, builds one request text, and starts up to K coroutine workers that
// share a single Run. Each worker claims a request, opens a new connection, and either does the
// GET or, with --hold, parks the socket. The network steps return a string that is empty on
// success and otherwise names the step that failed. One thread runs the io_context, so the shared
// counters need no lock. The last worker, a timer or a signal stops the loop, after which main
// works out the results and the exit status.
struct Options {
  tcp::endpoint target;
  std::optional<tcp::endpoint> socks;
  std::string path = "/one";
  std::size_t requests = 1000;
  std::size_t in_flight = 100;
  double max_secs = 60;
  bool hold = false;
};

// State shared by the workers, the hold reporter and main. It keeps references to the options and
// the io_context, so both must outlive it; the held sockets also have to be destroyed before their
// io_context.
struct Run {
  Run(const Options& o, asio::io_context& context) : options(o), io(context) {}
  const Options& options;
  asio::io_context& io;
  std::string request;   // the HTTP request, the same for every connection
  std::size_t next = 0;  // index of the next request to start
  std::size_t done = 0;  // requests that ended, well or not
  std::size_t failed = 0;
  std::string first_error;
  std::vector<double> latencies_ms;  // of the successful requests
  std::vector<tcp::socket> held;     // --hold: the idle connections
  // Set as each request ends, so the measured time stops at the last one and not when the loop
  // returns.
  Clock::time_point end_of_last{};
};

std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (ec || port <= 0 || port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The SOCKS5 greeting (no authentication) and a CONNECT to an IPv4 target,
// each waiting for its answer as ordinary clients do.
asio::awaitable<std::string> socks5_connect(tcp::socket& socket, const tcp::endpoint& target) {
  // Protocol version 5, one method offered, method 0.
  const std::array<std::uint8_t, 3> greeting{5, 1, 0};
  auto [e1, n1] = co_await asio::async_write(socket, asio::buffer(greeting), use_tuple);
  if (e1) co_return "greeting: " + e1.message();
  std::array<std::uint8_t, 2> choice{};
  auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(choice), use_tuple);
  if (e2) co_return "method choice: " + e2.message();
  if (choice[0] != 5 || choice[1] != 0) co_return "proxy refused the method";

  const auto ip = target.address().to_v4().to_bytes();
  // Version 5, command 1 (CONNECT), a reserved zero, and address type 1 (IPv4), then the address
  // and the port, high byte first: port 8080 goes out as 31, 144.
  const std::array<std::uint8_t, 10> request{5,
                                             1,
                                             0,
                                             1,
                                             ip[0],
                                             ip[1],
                                             ip[2],
                                             ip[3],
                                             static_cast<std::uint8_t>(target.port() >> 8),
                                             static_cast<std::uint8_t>(target.port() & 0xff)};
  auto [e3, n3] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (e3) co_return "request: " + e3.message();
  // Room for the longest reply: 4 header bytes, a length byte, a 255-byte domain name and a 2-byte
  // port.
  std::array<std::uint8_t, 262> reply{};
  // The reply's length depends on its address type, so five bytes are read first: the four header
  // bytes and the first address byte, which for a domain name is its length. What remains is then
  // 4 + 2 - 1 = 5 bytes for IPv4, 16 + 2 - 1 = 17 for IPv6, or the name length plus 2.
  auto [e4, n4] = co_await asio::async_read(socket, asio::buffer(reply.data(), 5), use_tuple);
  if (e4) co_return "reply: " + e4.message();
  if (reply[1] != 0) co_return "proxy reply code " + std::to_string(reply[1]);
  // Four bytes are read; the rest of the bound address and the port remain.
  const std::size_t rest = reply[3] == 1 ? 5 : reply[3] == 4 ? 17 : reply[3] == 3 ? std::size_t{reply[4]} + 2 : 0;
  // Only an unknown address type gives 0, since even an empty domain name leaves the two port
  // bytes.
  if (rest == 0) co_return "bad reply address type";
  auto [e5, n5] = co_await asio::async_read(socket, asio::buffer(reply.data() + 5, rest), use_tuple);
  if (e5) co_return "reply address: " + e5.message();
  co_return std::string();
}

// Reads one HTTP response with a Content-Length to its last byte.
asio::awaitable<std::string> read_response(tcp::socket& socket, std::string& buffer) {
  // The worker reuses this buffer, so the previous response has to go first.
  buffer.clear();
  // head_end is the offset just past the blank line. The read may bring in more than that, and the
  // extra bytes are the start of the body.
  auto [ec, head_end] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
  if (ec) co_return "response head: " + ec.message();
  if (buffer.compare(0, 9, "HTTP/1.1 ") != 0 && buffer.compare(0, 9, "HTTP/1.0 ") != 0) co_return "not HTTP";
  if (buffer.compare(9, 3, "200") != 0) co_return "status " + buffer.substr(9, 3);
  // Lowercases a copy, because header names are case-insensitive and the buffer itself should stay
  // as received.
  std::string head = buffer.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break keeps the match to a whole header name, so "X-Content-Length:" isn't
  // taken for it. The 17 below is the length of this search text.
  const auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) co_return "no Content-Length";
  const std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  // Body bytes that came with the head. With head_end 120, a 500-byte buffer and a length of 1000,
  // have is 380, the buffer grows to 1120, and the last 620 bytes are read in at offset 500.
  const std::size_t have = buffer.size() - head_end;
  if (have < length) {
    // Must come before data() is taken, as growing the string can move its storage.
    buffer.resize(head_end + length);
    auto [e2, n2] =
        co_await asio::async_read(socket, asio::buffer(buffer.data() + head_end + have, length - have), use_tuple);
    if (e2) co_return "response body: " + e2.message();
  }
  co_return std::string();
}

// Opens one connection to the target, through the proxy when there is one.
asio::awaitable<std::string> open_connection(tcp::socket& socket, const Options& options) {
  auto [ec] = co_await socket.async_connect(options.socks ? *options.socks : options.target, use_tuple);
  if (ec) co_return "connect: " + ec.message();
  // Passing ec keeps a failure here from throwing; the result isn't looked at, and the connection
  // is used either way.
  socket.set_option(tcp::no_delay(true), ec);
  if (options.socks) co_return co_await socks5_connect(socket, options.target);
  co_return std::string();
}

// Keeps only the first message, while the count covers every failure.
void note_failure(Run& run, const std::string& error) {
  ++run.failed;
  if (run.first_error.empty()) run.first_error = error;
}

// One of the K workers: takes request after request until all are started.
asio::awaitable<void> worker(Run& run) {
  auto executor = co_await asio::this_coro::executor;
  std::string buffer;
  while (run.next < run.options.requests) {
    // Claimed before the first co_await. Coroutines on one thread switch only at a co_await, so no
    // two workers can take the same request.
    ++run.next;
    // The latency covers the connect and the proxy handshake as well as the request and response.
    const auto start = Clock::now();
    tcp::socket socket(executor);
    std::string error = co_await open_connection(socket, run.options);
    if (error.empty() && run.options.hold) {
      // Moving the socket out keeps it open; otherwise it closes at the end of this pass.
      run.held.push_back(std::move(socket));
    } else if (error.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(run.request), use_tuple);
      if (ec) error = "send request: " + ec.message();
      if (error.empty()) error = co_await read_response(socket, buffer);
    }
    // Counted on success and failure alike, since both the stop check below and the hold reporter
    // wait for done to reach the total.
    ++run.done;
    if (error.empty()) {
      run.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      note_failure(run, error);
    }
    run.end_of_last = Clock::now();
  }
  // A worker that runs out of requests while others are still busy sees a smaller done and just
  // ends; the last to finish stops the loop. With --hold the loop has to go on, to keep the
  // connections open.
  if (run.done == run.options.requests && !run.options.hold) run.io.stop();
}

// Nearest-rank percentile of values sorted in ascending order. For 7 values and p = 0.50 the rank
// is ceil(3.5) = 4, so index 3 is returned. The lower bound of 1 keeps rank - 1 from wrapping
// below zero, and an empty list gives 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p * static_cast<double>(sorted.size()))));
  return sorted[std::min(rank, sorted.size()) - 1];
}

asio::awaitable<void> stop_at(asio::steady_timer& timer, asio::io_context& io) {
  auto [ec] = co_await timer.async_wait(use_tuple);
  // A cancelled wait completes with an error and must not stop the loop.
  if (!ec) io.stop();
}

// --hold: once every connection is open (or failed), say so and keep them
// until the hard stop or a signal.
asio::awaitable<void> report_when_held(Run& run, asio::steady_timer& poll) {
  while (run.done < run.options.requests) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(use_tuple);
  }
  std::printf("held=%zu failed=%zu%s%s\n", run.held.size(), run.failed,
              run.first_error.empty() ? "" : " first_error=", run.first_error.c_str());
  // Output to a pipe is buffered, and the process stays alive after this line, so without the
  // flush a waiting script wouldn't see it.
  std::fflush(stdout);
}

bool parse_options(int argc, char** argv, Options& o) {
  bool have_target = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--hold") {
      o.hold = true;
      continue;
    }
    // Every option other than --hold takes a value, so a name at the end of the line is an error.
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    if (arg == "--target") {
      auto e = parse_endpoint(value);
      if (!e) return false;
      o.target = *e;
      have_target = true;
    } else if (arg == "--socks") {
      o.socks = parse_endpoint(value);
      if (!o.socks) return false;
    } else if (arg == "--path") {
      o.path = value;
    } else if (arg == "--requests") {
      o.requests = std::strtoull(argv[i], nullptr, 10);
    } else if (arg == "--in-flight") {
      o.in_flight = std::strtoull(argv[i], nullptr, 10);
    } else if (arg == "--max-secs") {
      o.max_secs = std::strtod(argv[i], nullptr);
    } else {
      return false;
    }
  }
  // strtoull and strtod return 0 for text that isn't a number, so these checks refuse such values
  // as well as a plain zero.
  return have_target && o.requests > 0 && o.in_flight > 0 && o.max_secs > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: peer_load --target IP:PORT [--socks IP:PORT] [--path /one] [--requests N] [--in-flight K]\n"
                 "                 [--max-secs S] [--hold]\n");
    return 2;
  }
  asio::io_context io(1);
  Run run(options, io);
  // The Host header names the target even when the connection goes through the proxy. The server
  // is asked to close because no connection is used twice.
  run.request = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.target.address().to_string() + ":" +
                std::to_string(options.target.port()) + "\r\nUser-Agent: peer_load\r\nConnection: close\r\n\r\n";
  // Reserved up front so that storing a latency doesn't reallocate during the run.
  run.latencies_ms.reserve(options.requests);

  asio::steady_timer hard_stop(io);
  hard_stop.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.max_secs)));
  asio::co_spawn(io, stop_at(hard_stop, io), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
  // Lives in main because the reporter coroutine holds only a reference to it.
  asio::steady_timer poll(io);
  if (options.hold) asio::co_spawn(io, report_when_held(run, poll), asio::detached);

  const auto start = Clock::now();
  // No more workers than requests, as the extra ones would have nothing to take.
  for (std::size_t i = 0; i < std::min(options.in_flight, options.requests); ++i)
    asio::co_spawn(io, worker(run), asio::detached);
  // Returns early when something calls stop(). The handlers ran on this thread, so the counters
  // can be read directly afterwards.
  io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.max_secs)));
  // With --hold, success means every requested connection was opened and kept.
  if (options.hold) return run.failed == 0 && run.held.size() == options.requests ? 0 : 1;

  // Requests cut off by the hard stop count as failed.
  const std::size_t unfinished = options.requests - run.done;
  // Covers requests in progress and those never started, so ok plus failed equals the total. With
  // 1000 requests, 990 done and 3 of those failed, this adds 10: ok is 987 and failed is 13.
  for (std::size_t i = 0; i < unfinished; ++i) note_failure(run, "cut off by the hard stop");
  const double secs = std::chrono::duration<double>((run.done > 0 ? run.end_of_last : Clock::now()) - start).count();
  // Both percentile() and the maximum, taken from back(), need ascending order.
  std::sort(run.latencies_ms.begin(), run.latencies_ms.end());
  std::printf("ok=%zu failed=%zu secs=%.3f rps=%.1f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f%s%s\n",
              run.latencies_ms.size(), run.failed, secs,
              secs > 0 ? static_cast<double>(run.latencies_ms.size()) / secs : 0.0, percentile(run.latencies_ms, 0.50),
              percentile(run.latencies_ms, 0.90), percentile(run.latencies_ms, 0.99),
              run.latencies_ms.empty() ? 0.0 : run.latencies_ms.back(),
              run.first_error.empty() ? "" : " first_error=", run.first_error.c_str());
  return run.failed == 0 ? 0 : 1;
}
