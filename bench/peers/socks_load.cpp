// peer_load: the load client of the peer comparison. Makes N HTTP GETs, K at
// a time, each on a new connection (through a SOCKS5 proxy, or straight to
// the origin), and prints requests/second and latency percentiles; the K
// are shared out over --threads threads (default: up to 4, half the
// processors), so that the load client is not what limits a fast proxy. With
// --hold it instead opens N connections on one thread, reports, and keeps
// them idle.
// Against peer_talk it measures small-message latency instead:
//   --mode greeting: N sequential connections to a target that speaks
//     first; time to the banner's first byte, to the whole greeting (two
//     writes), and of one 32-byte request/response right after it;
//   --mode pingpong / pingpong-split: one connection, N rounds of a 32-byte
//     request and its 32-byte reply, each sent in one write or, split, as a
//     4-byte header and a 28-byte body --gap-ms apart, on both sides.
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
#include <thread>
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

struct Options {
  tcp::endpoint target;
  std::optional<tcp::endpoint> socks;
  std::string path = "/one";
  std::size_t requests = 1000;
  std::size_t in_flight = 100;
  double max_secs = 60;
  bool hold = false;
  std::string mode = "http";  // http, greeting, pingpong, pingpong-split
  double gap_ms = 2;          // pingpong-split: between header and body
  unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
};

// What peer_talk sends and answers (see talk_target.cpp).
constexpr std::size_t kGreeting = 20 + 13;  // banner, then the second line
constexpr std::size_t kMessage = 32;
constexpr std::size_t kHeader = 4;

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

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One 32-byte request and its echo; split sends it as header and body, gap apart.
asio::awaitable<std::string> exchange(tcp::socket& socket, bool split, Clock::duration gap) {
  std::array<char, kMessage> request{};
  request.fill('x');
  request[0] = split ? 'S' : 'W';
  std::array<char, kMessage> reply{};
  if (split) {
    auto [e1, n1] = co_await asio::async_write(socket, asio::buffer(request.data(), kHeader), use_tuple);
    if (e1) co_return "send header: " + e1.message();
    asio::steady_timer timer(socket.get_executor(), gap);
    co_await timer.async_wait(use_tuple);
    auto [e2, n2] =
        co_await asio::async_write(socket, asio::buffer(request.data() + kHeader, kMessage - kHeader), use_tuple);
    if (e2) co_return "send body: " + e2.message();
  } else {
    auto [e, n] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    if (e) co_return "send: " + e.message();
  }
  auto [e3, n3] = co_await asio::async_read(socket, asio::buffer(reply), use_tuple);
  if (e3) co_return "reply: " + e3.message();
  if (reply != request) co_return "reply differs from the request";
  co_return std::string();
}

// Reads the target's greeting; sets *first_ms to the time of its first byte.
asio::awaitable<std::string> read_greeting(tcp::socket& socket, Clock::time_point start, double* first_ms) {
  std::array<char, kGreeting> greeting{};
  auto [e1, n1] = co_await socket.async_read_some(asio::buffer(greeting), use_tuple);
  if (e1) co_return "greeting: " + e1.message();
  if (first_ms) *first_ms = since_ms(start);
  if (n1 < kGreeting) {
    auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(greeting.data() + n1, kGreeting - n1), use_tuple);
    if (e2) co_return "rest of the greeting: " + e2.message();
  }
  co_return std::string();
}

struct Latencies {
  std::vector<double> first_ms, greeting_ms, reply_us, round_us;
};

// --mode greeting: each connection from the start of connect (and SOCKS5)
// to the greeting's first byte and its end, then one request/response.
asio::awaitable<void> greeting_runs(Run& run, Latencies& out) {
  auto executor = co_await asio::this_coro::executor;
  for (; run.done < run.options.requests; ++run.done) {
    const auto start = Clock::now();
    tcp::socket socket(executor);
    double first = 0;
    std::string error = co_await open_connection(socket, run.options);
    if (error.empty()) error = co_await read_greeting(socket, start, &first);
    const double greeting = since_ms(start);
    const auto asked = Clock::now();
    if (error.empty()) error = co_await exchange(socket, false, {});
    if (!error.empty()) {
      note_failure(run, error);
      continue;
    }
    out.first_ms.push_back(first);
    out.greeting_ms.push_back(greeting);
    out.reply_us.push_back(since_ms(asked) * 1000);
  }
  run.io.stop();
}

// --mode pingpong(-split): one connection, rounds of request and reply.
asio::awaitable<void> pingpong_runs(Run& run, Latencies& out, bool split) {
  const auto gap =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(run.options.gap_ms));
  tcp::socket socket(co_await asio::this_coro::executor);
  std::string error = co_await open_connection(socket, run.options);
  if (error.empty()) error = co_await read_greeting(socket, Clock::now(), nullptr);
  for (; error.empty() && run.done < run.options.requests; ++run.done) {
    const auto start = Clock::now();
    error = co_await exchange(socket, split, gap);
    if (error.empty()) out.round_us.push_back(since_ms(start) * 1000);
  }
  if (!error.empty()) note_failure(run, error);
  run.io.stop();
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
    } else if (arg == "--mode") {
      o.mode = value;
      if (o.mode != "http" && o.mode != "greeting" && o.mode != "pingpong" && o.mode != "pingpong-split") return false;
    } else if (arg == "--gap-ms") {
      o.gap_ms = std::strtod(argv[i], nullptr);
    } else if (arg == "--max-secs") {
      o.max_secs = std::strtod(argv[i], nullptr);
    } else if (arg == "--threads") {
      o.threads = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
    } else {
      return false;
    }
  }
  return have_target && o.requests > 0 && o.in_flight > 0 && o.max_secs > 0 && o.threads > 0;
}

// --mode greeting and pingpong(-split): sequential, so --in-flight is unused.
int run_small_messages(Run& run) {
  const Options& options = run.options;
  Latencies l;
  if (options.mode == "greeting") {
    asio::co_spawn(run.io, greeting_runs(run, l), asio::detached);
  } else {
    asio::co_spawn(run.io, pingpong_runs(run, l, options.mode == "pingpong-split"), asio::detached);
  }
  run.io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.max_secs)));
  const std::size_t ok = options.mode == "greeting" ? l.greeting_ms.size() : l.round_us.size();
  // Whatever the hard stop cut off counts as failed.
  if (ok + run.failed < options.requests) {
    const std::size_t unfinished = options.requests - ok - run.failed;
    for (std::size_t i = 0; i < unfinished; ++i) note_failure(run, "cut off by the hard stop");
  }
  for (auto* v : {&l.first_ms, &l.greeting_ms, &l.reply_us, &l.round_us}) std::sort(v->begin(), v->end());
  std::printf("ok=%zu failed=%zu", ok, run.failed);
  if (options.mode == "greeting") {
    std::printf(
        " first_p50_ms=%.3f first_p99_ms=%.3f greeting_p50_ms=%.3f greeting_p99_ms=%.3f"
        " reply_p50_us=%.1f reply_p99_us=%.1f",
        percentile(l.first_ms, 0.50), percentile(l.first_ms, 0.99), percentile(l.greeting_ms, 0.50),
        percentile(l.greeting_ms, 0.99), percentile(l.reply_us, 0.50), percentile(l.reply_us, 0.99));
  } else {
    std::printf(" p50_us=%.1f p99_us=%.1f max_us=%.1f", percentile(l.round_us, 0.50), percentile(l.round_us, 0.99),
                l.round_us.empty() ? 0.0 : l.round_us.back());
  }
  std::printf("%s%s\n", run.first_error.empty() ? "" : " first_error=", run.first_error.c_str());
  return run.failed == 0 ? 0 : 1;
}

// The HTTP load: each thread runs its share of the requests, and of the K in
// flight, on an io_context of its own; the figures are of all of them.
int run_http(const Options& options, const std::string& request) {
  const std::size_t shares = std::min<std::size_t>({options.threads, options.in_flight, options.requests});
  std::vector<Options> share_options(shares, options);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<Run>> runs;
  for (std::size_t t = 0; t < shares; ++t) {
    share_options[t].requests = options.requests / shares + (t < options.requests % shares ? 1 : 0);
    share_options[t].in_flight = options.in_flight / shares + (t < options.in_flight % shares ? 1 : 0);
    contexts.push_back(std::make_unique<asio::io_context>(1));
    runs.push_back(std::make_unique<Run>(share_options[t], *contexts.back()));
    runs.back()->request = request;
    runs.back()->latencies_ms.reserve(share_options[t].requests);
  }
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.max_secs));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < shares; ++t) {
    threads.emplace_back([&, t] {
      Run& run = *runs[t];
      for (std::size_t i = 0; i < std::min(run.options.in_flight, run.options.requests); ++i)
        asio::co_spawn(run.io, worker(run), asio::detached);
      run.io.run_for(limit);
    });
  }
  for (auto& thread : threads) thread.join();

  Run total(options, *contexts.front());
  Clock::time_point end = start;
  for (auto& run : runs) {
    // Requests cut off by the hard stop count as failed.
    const std::size_t unfinished = run->options.requests - run->done;
    for (std::size_t i = 0; i < unfinished; ++i) note_failure(*run, "cut off by the hard stop");
    total.failed += run->failed;
    if (total.first_error.empty()) total.first_error = run->first_error;
    total.latencies_ms.insert(total.latencies_ms.end(), run->latencies_ms.begin(), run->latencies_ms.end());
    if (run->done > 0) end = std::max(end, run->end_of_last);
  }
  const double secs = std::chrono::duration<double>((end > start ? end : Clock::now()) - start).count();
  std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
  std::printf("ok=%zu failed=%zu secs=%.3f rps=%.1f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f%s%s\n",
              total.latencies_ms.size(), total.failed, secs,
              secs > 0 ? static_cast<double>(total.latencies_ms.size()) / secs : 0.0,
              percentile(total.latencies_ms, 0.50), percentile(total.latencies_ms, 0.90),
              percentile(total.latencies_ms, 0.99), total.latencies_ms.empty() ? 0.0 : total.latencies_ms.back(),
              total.first_error.empty() ? "" : " first_error=", total.first_error.c_str());
  return total.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: peer_load --target IP:PORT [--socks IP:PORT] [--path /one] [--requests N] [--in-flight K]\n"
                 "                 [--max-secs S] [--hold] [--threads T]\n"
                 "                 [--mode http|greeting|pingpong|pingpong-split] [--gap-ms G]\n");
    return 2;
  }
  const std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.target.address().to_string() +
                              ":" + std::to_string(options.target.port()) +
                              "\r\nUser-Agent: peer_load\r\nConnection: close\r\n\r\n";
  if (options.mode == "http" && !options.hold) return run_http(options, request);

  asio::io_context io(1);
  Run run(options, io);
  run.request = request;
  run.latencies_ms.reserve(options.requests);

  asio::steady_timer hard_stop(io);
  hard_stop.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.max_secs)));
  asio::co_spawn(io, stop_at(hard_stop, io), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
  asio::steady_timer poll(io);
  if (options.hold) asio::co_spawn(io, report_when_held(run, poll), asio::detached);

  if (options.mode != "http") return run_small_messages(run);

  // --hold: every connection on this thread, until the hard stop or a signal.
  for (std::size_t i = 0; i < std::min(options.in_flight, options.requests); ++i)
    asio::co_spawn(io, worker(run), asio::detached);
  io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.max_secs)));
  return run.failed == 0 && run.held.size() == options.requests ? 0 : 1;
}
