// The stack against the Linux kernel as the application: kernel sockets
// connect to an address behind a tun interface and the stack terminates
// their flows. Bulk both ways, a half-close, the program's direct relay, a
// reader that stops, UDP, and a SYN flood beside a real connection. Runs
// only inside the private network namespace, each case on an interface and
// subnet of its own since ctest runs cases in parallel there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "support/kernel_udp.hpp"
#include "base/clock.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/tun_relays.hpp"
#include "platform/tun_device.hpp"
#include "support/heap_in_use.hpp"
#include "support/tun_available.hpp"
#include "tun/ingress_loop.hpp"
#include "tun/ip_packet.hpp"
#include "tun/tun_tcp_stream.hpp"

namespace vorn::tun {
namespace {

using namespace std::chrono_literals;
using base::use_tuple;

// Only a guard against hangs: every case takes a fraction of it.
constexpr auto kHangGuard = 90s;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

using vorn::test::tun_unavailable;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
bool have(const std::string& tool) { return run("command -v " + tool); }
// What a command printed.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

Ipv4Address ipv4(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

sockaddr_in socket_address(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A deterministic pseudo-random byte stream per seed: splitmix64 of each
// 8-byte word's index, so any offset can be produced or checked alone.
void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::uint64_t word_index = UINT64_MAX;
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = offset + i;
    if (at / 8 != word_index) {
      word_index = at / 8;
      std::uint64_t z = seed * 0x9e3779b97f4a7c15ULL + word_index + 1;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
    out[i] = static_cast<std::uint8_t>(word >> (8 * (at % 8)));
  }
}

// What a reader got: how many bytes, where they first differed from the
// expected stream, and whether it ended with end-of-stream.
struct Received {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> mismatch;
  bool eof = false;
  std::string error;
};

class PatternCheck {
 public:
  explicit PatternCheck(std::uint64_t seed) : seed_(seed) {}
  void feed(std::span<const std::uint8_t> data, Received& got) {
    if (!got.mismatch) {
      expected_.resize(data.size());
      fill_pattern(seed_, got.bytes, expected_);
      auto [ours, theirs] = std::mismatch(data.begin(), data.end(), expected_.begin());
      if (ours != data.end()) got.mismatch = got.bytes + static_cast<std::uint64_t>(ours - data.begin());
    }
    got.bytes += data.size();
  }

 private:
  std::uint64_t seed_;
  std::vector<std::uint8_t> expected_;
};

void expect_stream(const Received& got, std::uint64_t size, const char* who) {
  SCOPED_TRACE(who);
  EXPECT_TRUE(got.error.empty()) << got.error;
  EXPECT_EQ(got.bytes, size);
  EXPECT_FALSE(got.mismatch) << "first wrong byte at " << got.mismatch.value_or(0);
  EXPECT_TRUE(got.eof);
}

// A blocking kernel TCP socket, used from plain threads; its timeouts are
// the hang guard.
class KernelTcp {
 public:
  KernelTcp() : KernelTcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  // A socket made elsewhere (in another namespace).
  explicit KernelTcp(int fd) : fd_(fd) {
    timeval guard{std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  }
  ~KernelTcp() { ::close(fd_); }
  KernelTcp(const KernelTcp&) = delete;
  KernelTcp& operator=(const KernelTcp&) = delete;

  // A listening socket's next connection, as a KernelTcp of its own.
  std::unique_ptr<KernelTcp> accept() {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<KernelTcp>(fd);
  }
  bool listen(const std::string& address, std::uint16_t port) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = socket_address(address, port);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  bool connect(const std::string& address, std::uint16_t port) {
    sockaddr_in a = socket_address(address, port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  // `size` bytes of the stream `seed`, then FIN.
  bool send_pattern(std::uint64_t seed, std::uint64_t size) {
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint64_t sent = 0; sent < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - sent));
      fill_pattern(seed, sent, std::span(chunk).first(n));
      if (!send_all(std::span(chunk).first(n))) return false;
      sent += n;
    }
    return ::shutdown(fd_, SHUT_WR) == 0;
  }
  // Reads to end-of-stream checking the stream `seed`; `on_progress` is
  // called with the count after each read and may block to stop reading.
  template <typename Progress>
  Received read_pattern(std::uint64_t seed, Progress on_progress) {
    Received got;
    PatternCheck check(seed);
    std::vector<std::uint8_t> buffer(kChunk);
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n == 0) {
        got.eof = true;
        return got;
      }
      if (n < 0) {
        got.error = std::string("recv: ") + std::strerror(errno);
        return got;
      }
      check.feed(std::span(buffer).first(static_cast<std::size_t>(n)), got);
      on_progress(got.bytes);
    }
  }
  Received read_pattern(std::uint64_t seed) {
    return read_pattern(seed, [](std::uint64_t) {});
  }

 private:
  int fd_;
};

// ---- the stack's side: coroutines serving one accepted TunTcpStream ----

asio::awaitable<Received> read_stream(TunTcpStream& stream, std::uint64_t seed) {
  Received got;
  PatternCheck check(seed);
  std::vector<std::uint8_t> buffer(kChunk);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec == asio::error::eof) {
      got.eof = true;
      co_return got;
    }
    if (ec) {
      got.error = ec.message();
      co_return got;
    }
    check.feed(std::span(buffer).first(n), got);
  }
}

// `size` bytes of the stream `seed` in writes of `chunk` bytes, then FIN;
// `written` follows the count.
asio::awaitable<std::string> write_stream(TunTcpStream& stream, std::uint64_t seed, std::uint64_t size,
                                          std::size_t chunk, std::atomic<std::uint64_t>* written) {
  std::vector<std::uint8_t> buffer(chunk);
  for (std::uint64_t sent = 0; sent < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - sent));
    fill_pattern(seed, sent, std::span(buffer).first(n));
    auto [ec, wrote] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), use_tuple);
    if (ec) co_return "write: " + ec.message();
    sent += wrote;
    if (written) written->store(sent);
  }
  asio::error_code ec;
  stream.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return "shutdown: " + ec.message();
  co_return "";
}

struct Served {
  Received read;
  std::string write_error;
  std::size_t from_client_high_water = 0;
};

// Reads the application's stream `up_seed` to its end while writing
// `down_size` bytes of `down_seed` back, both at once unless `half_close`
// asks to answer only after the end.
asio::awaitable<Served> serve_pattern(AcceptChannel& accept, std::uint64_t up_seed, std::uint64_t down_seed,
                                      std::uint64_t down_size, bool half_close, std::size_t write_chunk,
                                      std::atomic<std::uint64_t>* written) {
  using asio::experimental::deferred;
  Served served;
  auto [accept_error, connection] = co_await accept.async_receive(use_tuple);
  if (accept_error) {
    served.write_error = "accept: " + accept_error.message();
    co_return served;
  }
  auto executor = co_await asio::this_coro::executor;
  TunTcpStream stream(executor, connection.pipe);
  if (half_close) {
    served.read = co_await read_stream(stream, up_seed);
    served.write_error = co_await write_stream(stream, down_seed, down_size, write_chunk, written);
  } else {
    auto reading = asio::co_spawn(executor, read_stream(stream, up_seed), deferred);
    auto writing = asio::co_spawn(executor, write_stream(stream, down_seed, down_size, write_chunk, written), deferred);
    auto group = asio::experimental::make_parallel_group(std::move(reading), std::move(writing));
    auto [order, read_exception, read, write_exception, write_error] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    served.read = std::move(read);
    served.write_error = std::move(write_error);
  }
  served.from_client_high_water = connection.pipe->from_client_high_water();
  co_return served;
}

// One accepted flow relayed by the program's direct relay to `target`.
asio::awaitable<std::string> serve_relay(AcceptChannel& accept, asio::ip::tcp::endpoint target) {
  auto [accept_error, connection] = co_await accept.async_receive(use_tuple);
  if (accept_error) co_return "accept: " + accept_error.message();
  auto executor = co_await asio::this_coro::executor;
  TunTcpStream stream(executor, connection.pipe);
  asio::ip::tcp::socket socket(executor);
  auto [connect_error] = co_await socket.async_connect(target, use_tuple);
  if (connect_error) co_return "connect: " + connect_error.message();
  auto status = co_await client::relay_direct(stream, socket);
  if (!status) co_return "relay: " + status.error().text;
  co_return "";
}

// A loopback echo server: each connection's bytes back, and FIN after its
// FIN.
asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
  std::vector<std::uint8_t> buffer(kChunk);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) break;
    auto [write_error, wrote] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_tuple);
    if (write_error) co_return;
  }
  asio::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> serve_echo(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo(std::move(socket)), asio::detached);
  }
}

asio::awaitable<std::optional<UdpIngressItem>> receive_datagram(UdpIngressChannel& udp) {
  auto [ec, item] = co_await udp.async_receive(use_tuple);
  if (ec) co_return std::nullopt;
  co_return item;
}

// An interface's counters in this namespace's /proc/net/dev: rx is what the
// stack wrote into the kernel, tx what the kernel handed the stack.
struct DeviceCounters {
  unsigned long long rx_bytes = 0;
  unsigned long long rx_packets = 0;
  unsigned long long tx_bytes = 0;
  unsigned long long tx_packets = 0;
};
DeviceCounters device_counters(const std::string& name) {
  DeviceCounters c;
  if (std::FILE* file = std::fopen("/proc/net/dev", "r")) {
    char line[512];
    const std::string prefix = name + ":";
    while (std::fgets(line, sizeof line, file)) {
      const char* at = std::strstr(line, prefix.c_str());
      if (at && std::sscanf(at + prefix.size(), "%llu %llu %*u %*u %*u %*u %*u %*u %llu %llu", &c.rx_bytes,
                            &c.rx_packets, &c.tx_bytes, &c.tx_packets) != 4)
        c = {};
    }
    std::fclose(file);
  }
  return c;
}

// A network namespace of its own beside the test's, joined only to make
// sockets in it; commands run in it through nsenter.
class Namespace {
 public:
  Namespace() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::setns(home_, CLONE_NEWNET) != 0) std::abort();  // the test's own threads must stay home
  }
  ~Namespace() {
    if (ns_ >= 0) ::close(ns_);
    if (home_ >= 0) ::close(home_);
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool ok() const { return ns_ >= 0; }
  // What ip and nsenter take for it.
  std::string path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_); }
  bool run(const std::string& command) const { return tun::run("nsenter --net=" + path() + " " + command); }
  int tcp_socket() const {
    if (::setns(ns_, CLONE_NEWNET) != 0) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
    return fd;
  }

 private:
  int home_ = -1;
  int ns_ = -1;
};

// A veth pair from the test's namespace into `ns`: `outer` on 10.<net>.1/24
// here, `inner` on 10.<net>.2/24 there with its default route back.
bool link_namespace(const Namespace& ns, const std::string& outer, const std::string& inner, const std::string& net) {
  return run("ip link add " + outer + " type veth peer name " + inner) &&
         run("ip link set " + inner + " netns " + ns.path()) && run("ip addr add 10." + net + ".1/24 dev " + outer) &&
         run("ip link set " + outer + " up") && ns.run("ip link set lo up") &&
         ns.run("ip addr add 10." + net + ".2/24 dev " + inner) && ns.run("ip link set " + inner + " up") &&
         ns.run("ip route add default via 10." + net + ".1");
}

// The interface vtk<subnet> on 10.202.<subnet>.1/24 with the stack on a
// thread of its own, serving every address behind it.
class KernelPeer : public ::testing::Test {
 protected:
  void start(int subnet, std::uint16_t mtu = 1500) {
    const std::string name = "vtk" + std::to_string(subnet);
    prefix_ = "10.202." + std::to_string(subnet) + ".";
    auto opened = platform::open_tun_device(io_.get_executor(), name, true);
    ASSERT_TRUE(opened) << opened.error();
    device_ = *opened;
    // IPv6 off, so that the kernel sends nothing into it of its own accord.
    (void)run("sysctl -w net.ipv6.conf." + name + ".disable_ipv6=1");
    ASSERT_TRUE(run("ip addr add " + local() + "/24 dev " + name));
    ASSERT_TRUE(run("ip link set dev " + name + " mtu " + std::to_string(mtu) + " up"));
    loop_ = asio::co_spawn(io_,
                           run_ingress_loop(IngressQueues{device_->inbound(), device_->outbound(), accept_, udp_}, mtu,
                                            base::system_clock(), device_->segment_offload()),
                           asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    accept_.close();
    udp_.close();
    if (device_) device_->close();
    if (loop_.valid()) {
      EXPECT_EQ(loop_.wait_for(kHangGuard), std::future_status::ready) << "the loop never ended";
    }
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string local() const { return prefix_ + "1"; }
  std::string remote() const { return prefix_ + "2"; }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> operation) {
    return asio::co_spawn(io_, std::move(operation), asio::use_future);
  }

  template <typename T>
  static std::optional<T> result(std::future<T>& future) {
    if (future.wait_for(kHangGuard) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  AcceptChannel accept_{io_, kAcceptQueueCapacity};
  UdpIngressChannel udp_{io_, kUdpIngressQueueCapacity};
  std::shared_ptr<platform::TunDevice> device_;
  std::future<std::string> loop_;
  std::thread thread_;
  std::string prefix_;
};

constexpr std::uint64_t kUpSeed = 11;
constexpr std::uint64_t kDownSeed = 22;

// 64 MiB each way at once, byte for byte, and FIN both ways: each side
// reads end-of-stream after exactly what the other sent.
TEST_F(KernelPeer, BulkBothWaysAtOnce) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start(1));
  constexpr std::uint64_t kSize = 64 * kMiB;
  auto served = spawn(serve_pattern(accept_, kUpSeed, kDownSeed, kSize, false, kChunk, nullptr));
  KernelTcp socket;
  ASSERT_TRUE(socket.connect(remote(), 8001)) << std::strerror(errno);
  auto sending = std::async(std::launch::async, [&] { return socket.send_pattern(kUpSeed, kSize); });
  const Received kernel = socket.read_pattern(kDownSeed);
  EXPECT_TRUE(sending.get());
  expect_stream(kernel, kSize, "kernel reading");
  auto ours = result(served);
  ASSERT_TRUE(ours) << "the stack's side hung";
  expect_stream(ours->read, kSize, "stack reading");
  EXPECT_EQ(ours->write_error, "");
}

// With segmentation offload the stack hands the kernel segments longer than
// the MTU, which the kernel cuts: fewer packets than MTU-sized ones would
// take, and every byte arrives in order.
TEST_F(KernelPeer, OffloadedSegmentsArriveWhole) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start(9));
  if (device_->segment_offload() == 0) GTEST_SKIP() << "the kernel offers no segmentation offload";
  constexpr std::uint64_t kSize = 32 * kMiB;
  auto served = spawn(serve_pattern(accept_, kUpSeed, kDownSeed, kSize, true, kChunk, nullptr));
  KernelTcp socket;
  ASSERT_TRUE(socket.connect(remote(), 8007)) << std::strerror(errno);
  ASSERT_TRUE(socket.send_pattern(kUpSeed, 0));
  const Received kernel = socket.read_pattern(kDownSeed);
  expect_stream(kernel, kSize, "kernel reading");
  auto ours = result(served);
  ASSERT_TRUE(ours) << "the stack's side hung";
  EXPECT_EQ(ours->write_error, "");
  // The adapter's receive counters are the kernel's view of what the stack
  // wrote.
  const DeviceCounters counters = device_counters(device_->name());
  ASSERT_GT(counters.rx_packets, 0u);
  EXPECT_GT(counters.rx_bytes / counters.rx_packets, 4 * 1500u)
      << counters.rx_packets << " packets for " << counters.rx_bytes << " bytes";
}

// The other way: the kernel hands the stack the program's data in segments
// of many MSS (its transmit counters count each as one packet), which the
// stack takes whole, every byte in order.
TEST_F(KernelPeer, UploadArrivesInOffloadedSegments) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start(11));
  if (device_->segment_offload() == 0) GTEST_SKIP() << "the kernel offers no segmentation offload";
  constexpr std::uint64_t kSize = 32 * kMiB;
  auto served = spawn(serve_pattern(accept_, kUpSeed, kDownSeed, 0, true, kChunk, nullptr));
  KernelTcp socket;
  ASSERT_TRUE(socket.connect(remote(), 8011)) << std::strerror(errno);
  ASSERT_TRUE(socket.send_pattern(kUpSeed, kSize));
  const Received kernel = socket.read_pattern(kDownSeed);
  expect_stream(kernel, 0, "kernel reading");
  auto ours = result(served);
  ASSERT_TRUE(ours) << "the stack's side hung";
  expect_stream(ours->read, kSize, "stack reading");
  const DeviceCounters counters = device_counters(device_->name());
  ASSERT_GT(counters.tx_packets, 0u);
  EXPECT_GT(counters.tx_bytes / counters.tx_packets, 4 * 1500u)
      << counters.tx_packets << " packets for " << counters.tx_bytes << " bytes";
}

// The application half-closes after a short request; the answer, written
// after its FIN has been read, still arrives whole, then FIN.
TEST_F(KernelPeer, AnswersAfterTheApplicationsFin) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start(2));
  constexpr std::uint64_t kRequest = 300;
  constexpr std::uint64_t kAnswer = 32 * kMiB;
  auto served = spawn(serve_pattern(accept_, kUpSeed, kDownSeed, kAnswer, true, kChunk, nullptr));
  KernelTcp socket;
  ASSERT_TRUE(socket.connect(remote(), 8002)) << std::strerror(errno);
  ASSERT_TRUE(socket.send_pattern(kUpSeed, kRequest));
  const Received kernel = socket.read_pattern(kDownSeed);
  expect_stream(kernel, kAnswer, "kernel reading");
  auto ours = result(served);
  ASSERT_TRUE(ours) << "the stack's side hung";
  expect_stream(ours->read, kRequest, "stack reading");
  EXPECT_EQ(ours->write_error, "");
}

// The direct relay the proxy port uses serves a TUN flow: 16 MiB to a
// loopback echo server and back, then FIN back after FIN.
TEST_F(KernelPeer, RelaysToALoopbackServer) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start(3));
  constexpr std::uint64_t kSize = 16 * kMiB;
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io_, serve_echo(acceptor), asio::detached);
  auto relayed = spawn(serve_relay(accept_, acceptor.local_endpoint()));
  KernelTcp socket;
  ASSERT_TRUE(socket.connect(remote(), 8003)) << std::strerror(errno);
  auto sending = std::async(std::launch::async, [&] { return socket.send_pattern(kUpSeed, kSize); });
  const Received kernel = socket.read_pattern(kUpSeed);
  EXPECT_TRUE(sending.get());
  expect_stream(kernel, kSize, "kernel reading the echo");
  auto status = result(relayed);
  ASSERT_TRUE(status) << "the relay hung";
  EXPECT_EQ(*status, "");
  asio::post(io_, asio::use_future([&acceptor] { acceptor.close(); })).wait();
}

// The application stops reading for a while as 256 MiB are written to it
// as fast as the stream takes them: writes wait instead of queueing, the
// stack's unsent bytes and the process's memory stay bounded, and once
// reading resumes every byte arrives.
TEST_F(KernelPeer, ReaderThatStopsPushesBackOnTheWriter) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start(4));
  constexpr std::uint64_t kSize = 256 * kMiB;
  constexpr std::size_t kWrite = 256 * 1024;
  constexpr std::size_t kHeapGrowthLimit = 64 * kMiB;
  constexpr auto kPause = 3s;
  std::atomic<std::uint64_t> written{0};
  const std::size_t heap_before = test::heap_in_use().value_or(0);
  std::atomic<std::size_t> heap_peak{heap_before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t now = test::heap_in_use().value_or(0);
      if (now > heap_peak) heap_peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });

  auto served = spawn(serve_pattern(accept_, kUpSeed, kDownSeed, kSize, true, kWrite, &written));
  KernelTcp socket;
  ASSERT_TRUE(socket.connect(remote(), 8004)) << std::strerror(errno);
  ASSERT_TRUE(socket.send_pattern(kUpSeed, 0));
  std::uint64_t written_when_resumed = 0;
  bool paused = false;
  const Received kernel = socket.read_pattern(kDownSeed, [&](std::uint64_t bytes) {
    if (paused || bytes < kMiB) return;
    paused = true;
    std::this_thread::sleep_for(kPause);
    written_when_resumed = written.load();
  });
  auto ours = result(served);
  sampling = false;
  sampler.join();

  expect_stream(kernel, kSize, "kernel reading");
  ASSERT_TRUE(ours) << "the stack's side hung";
  EXPECT_EQ(ours->write_error, "");
  // Whatever the pause's length, a reader holding back stops the writer
  // short of the whole transfer.
  EXPECT_LT(written_when_resumed, kSize / 2);
  EXPECT_LE(ours->from_client_high_water, kFromClientLimit + kWrite);
  EXPECT_LT(heap_peak.load() - heap_before, kHeapGrowthLimit)
      << "heap " << heap_before / 1024 << " KiB before, " << heap_peak.load() / 1024 << " KiB at the peak";
}

// Nobody takes what the device reads: its inbound queue stops at its byte
// limit, not at its packet count, when the packets are large (64 KiB ones
// come with segmentation offload; 60,000-byte datagrams on a 65535 MTU here).
TEST_F(KernelPeer, InboundQueueStopsAtItsByteLimit) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string name = "vtk12";
  auto opened = platform::open_tun_device(io_.get_executor(), name, true);
  ASSERT_TRUE(opened) << opened.error();
  device_ = *opened;
  (void)run("sysctl -w net.ipv6.conf." + name + ".disable_ipv6=1");
  ASSERT_TRUE(run("ip addr add 10.202.12.1/24 dev " + name));
  ASSERT_TRUE(run("ip link set dev " + name + " mtu 65535 up"));
  thread_ = std::thread([this] { io_.run(); });
  constexpr std::size_t kDatagram = 60000;
  const std::size_t count = platform::kTunInboundByteLimit / kDatagram * 2;
  test::KernelUdp socket("10.202.12.1", std::chrono::seconds(1));
  ASSERT_TRUE(socket.bound());
  const base::Bytes payload(kDatagram, 0x5A);
  // One at a time, each read by the device (the kernel counts it handed
  // over) before the next, so the kernel's own queue never drops one.
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  const unsigned long long before = device_counters(name).tx_packets;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(socket.send_to("10.202.12.2", 9, payload)) << i;
    while (device_counters(name).tx_packets < before + i + 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the device did not read datagram " << i;
      std::this_thread::yield();
    }
  }
  std::size_t queued = 0;
  while (device_->inbound().try_receive([&](asio::error_code ec, const platform::TunPacket& packet) {
    if (!ec && packet) queued += packet->size();
  })) {
  }
  // At most one packet read as the queue was being emptied adds to it.
  EXPECT_LE(queued, platform::kTunInboundByteLimit + 65536);
  EXPECT_GT(queued, platform::kTunInboundByteLimit / 2);
}

// A kernel datagram comes out of the UDP queue with its endpoints and
// payload; a reply sent back on its flow reaches the kernel socket from the
// address it wrote to. Sizes from empty to a full 1500-byte MTU's worth.
TEST_F(KernelPeer, CarriesUdpBothWays) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start(5));
  test::KernelUdp socket(local(), kHangGuard);
  ASSERT_TRUE(socket.bound());
  constexpr std::uint16_t kPort = 4005;
  const Ipv4Endpoint remote_endpoint{ipv4(remote()), kPort};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1472}}) {
    SCOPED_TRACE(size);
    base::Bytes payload(size);
    fill_pattern(size, 0, payload);
    auto arrived = spawn(receive_datagram(udp_));
    ASSERT_TRUE(socket.send_to(remote(), kPort, payload));
    auto item = result(arrived);
    ASSERT_TRUE(item && *item) << "no datagram came out";
    UdpIngressItem& datagram = **item;
    EXPECT_EQ(datagram.payload, payload);
    EXPECT_EQ(datagram.destination, remote_endpoint);
    EXPECT_EQ(datagram.source, (Ipv4Endpoint{ipv4(local()), socket.port()}));

    base::Bytes reply(size);
    fill_pattern(size + 1, 0, reply);
    ASSERT_TRUE(datagram.reply->send(reply));
    auto got = socket.receive();
    ASSERT_TRUE(got) << "no reply arrived";
    EXPECT_EQ(got->first, reply);
    EXPECT_EQ(got->second, remote_endpoint);
  }
}

// The program sits behind a forwarding hop that drops a share of its
// packets both ways (nftables). 16 MiB each way at once arrive intact; a
// stack that keeps no out-of-order data, offers no SACK and times
// retransmissions at a fixed 300 ms stalls for seconds per loss here.
class LossyHop : public KernelPeer {
 public:
  void run_world(int subnet, int per_mille) {
    if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!have("nft") || !have("nsenter")) GTEST_SKIP() << "needs nft and nsenter";
    ASSERT_NO_FATAL_FAILURE(start(subnet));
    Namespace program;
    ASSERT_TRUE(program.ok()) << std::strerror(errno);
    const std::string n = std::to_string(subnet);
    const std::string outer = "vlo" + n;
    ASSERT_TRUE(link_namespace(program, outer, "vli" + n, "203." + n));
    ASSERT_TRUE(run("sysctl -w net.ipv4.ip_forward=1"));
    const std::string table = "inet vorn_loss" + n;
    // Every (1000 / per_mille)th packet each way, from the eighth on: with
    // segmentation offload a transfer is a few hundred packets, too few for
    // a random draw at 0.5 % to be sure of dropping any.
    const std::string drop = " numgen inc mod " + std::to_string(1000 / per_mille) + " == 7 counter drop";
    ASSERT_TRUE(run("nft add table " + table));
    ASSERT_TRUE(run("nft add chain " + table + " forward '{ type filter hook forward priority 0; }'"));
    ASSERT_TRUE(run("nft 'add rule " + table + " forward iifname " + outer + drop + "'"));
    ASSERT_TRUE(run("nft 'add rule " + table + " forward oifname " + outer + drop + "'"));
    table_ = table;

    constexpr std::uint64_t kSize = 16 * kMiB;
    const auto began = std::chrono::steady_clock::now();
    auto served = spawn(serve_pattern(accept_, kUpSeed, kDownSeed, kSize, false, kChunk, nullptr));
    KernelTcp socket(program.tcp_socket());
    ASSERT_TRUE(socket.connect(remote(), 8010)) << std::strerror(errno);
    auto sending = std::async(std::launch::async, [&] { return socket.send_pattern(kUpSeed, kSize); });
    const Received kernel = socket.read_pattern(kDownSeed);
    EXPECT_TRUE(sending.get());
    expect_stream(kernel, kSize, "program reading");
    auto ours = result(served);
    ASSERT_TRUE(ours) << "the stack's side hung";
    expect_stream(ours->read, kSize, "stack reading");
    EXPECT_EQ(ours->write_error, "");
    // A bound for a noisy machine: it takes seconds at most here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    // The hop did drop, both ways.
    const std::string rules = output("nft list table " + table);
    std::size_t counters = 0;
    for (std::size_t at = rules.find("packets "); at != std::string::npos; at = rules.find("packets ", at + 1)) {
      EXPECT_GT(std::strtoull(rules.c_str() + at + 8, nullptr, 10), 0u) << rules;
      ++counters;
    }
    EXPECT_EQ(counters, 2u) << rules;
  }
  void TearDown() override {
    if (!table_.empty()) (void)run("nft delete table " + table_);
    KernelPeer::TearDown();
  }

 private:
  std::string table_;
};

TEST_F(LossyHop, BulkBothWaysWithHalfAPercentLost) { run_world(6, 5); }
TEST_F(LossyHop, BulkBothWaysWithTwoPercentLost) { run_world(7, 20); }

// The link behind the stack is slow: the direct relay carries the flow to a
// server in another namespace over a veth shaped to 40 Mbit/s each way
// (tc tbf). The pipe towards the relay fills and empties at that rate, and
// the window the program sees must follow it: 32 MiB up and down arrive
// intact at about the link's rate, where a constant window and dropped
// segments left the program's TCP backing off for seconds at a time (no
// end within two minutes).
TEST_F(KernelPeer, RelaysOverAShapedLink) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!have("tc") || !have("nsenter")) GTEST_SKIP() << "needs tc and nsenter";
  ASSERT_NO_FATAL_FAILURE(start(8));
  Namespace server_ns;
  ASSERT_TRUE(server_ns.ok()) << std::strerror(errno);
  ASSERT_TRUE(link_namespace(server_ns, "vso8", "vsi8", "204.8"));
  const std::string shape = " root tbf rate 40mbit burst 32kb latency 20ms";
  ASSERT_TRUE(run("tc qdisc add dev vso8" + shape));
  ASSERT_TRUE(server_ns.run("tc qdisc add dev vsi8" + shape));

  constexpr std::uint64_t kSize = 32 * kMiB;
  KernelTcp listener(server_ns.tcp_socket());
  ASSERT_TRUE(listener.listen("10.204.8.2", 9008)) << std::strerror(errno);
  auto server = std::async(std::launch::async, [&] {
    std::unique_ptr<KernelTcp> s = listener.accept();
    if (!s) return std::pair<Received, bool>{};
    auto down = std::async(std::launch::async, [&] { return s->send_pattern(kDownSeed, kSize); });
    Received up = s->read_pattern(kUpSeed);
    return std::pair<Received, bool>{up, down.get()};
  });
  const auto began = std::chrono::steady_clock::now();
  auto relayed = spawn(serve_relay(accept_, {asio::ip::make_address_v4("10.204.8.2"), 9008}));
  KernelTcp socket;
  ASSERT_TRUE(socket.connect(remote(), 8008)) << std::strerror(errno);
  auto sending = std::async(std::launch::async, [&] { return socket.send_pattern(kUpSeed, kSize); });
  const Received kernel = socket.read_pattern(kDownSeed);
  EXPECT_TRUE(sending.get());
  expect_stream(kernel, kSize, "program reading");
  auto [up, down_sent] = server.get();
  expect_stream(up, kSize, "server reading");
  EXPECT_TRUE(down_sent);
  auto status = result(relayed);
  ASSERT_TRUE(status) << "the relay hung";
  EXPECT_EQ(*status, "");
  // Seven seconds of data at the shaped rate; the bound is for a noisy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
}

// 20,000 SYNs from forged four-tuples, written through the adapter by a raw
// socket while a real kernel connection is made beside them: the real one
// completes and carries its bytes, and nothing else is ever offered to the
// client (so no tunnel stream or direct connection is opened for a flood).
TEST_F(KernelPeer, SynFloodOffersNothingAndARealConnectionBesideItCompletes) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(start(10));
  constexpr int kForged = 20000;
  constexpr std::uint16_t kPort = 8006;
  const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0) << std::strerror(errno);
  const Ipv4Endpoint target{ipv4(remote()), kPort};
  std::atomic<int> sent{0};
  auto flood = std::async(std::launch::async, [&] {
    const sockaddr_in to = socket_address(remote(), kPort);
    for (int i = 0; i < kForged; ++i) {
      // 10.205.0.0/16, nowhere the kernel would deliver the SYN-ACKs.
      const Ipv4Endpoint forged{ipv4("10.205.0.0") + static_cast<std::uint32_t>(i / 1000),
                                static_cast<std::uint16_t>(20000 + i % 1000)};
      const base::Bytes syn = build_tcp_segment({.from = forged,
                                                 .to = target,
                                                 .sequence = static_cast<std::uint32_t>(i) * 7919u,
                                                 .flags = tcp_flag::kSyn,
                                                 .mss = 1460});
      if (::sendto(raw, syn.data(), syn.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
    }
  });
  auto served = spawn(serve_pattern(accept_, kUpSeed, kDownSeed, kMiB, true, kChunk, nullptr));
  KernelTcp socket;
  ASSERT_TRUE(socket.connect(remote(), kPort)) << std::strerror(errno);
  ASSERT_TRUE(socket.send_pattern(kUpSeed, kMiB));
  const Received kernel = socket.read_pattern(kDownSeed);
  flood.wait();
  ::close(raw);
  expect_stream(kernel, kMiB, "kernel reading");
  auto ours = result(served);
  ASSERT_TRUE(ours) << "the stack's side hung";
  expect_stream(ours->read, kMiB, "stack reading");
  EXPECT_GT(sent.load(), kForged / 2) << "the flood did not go out";
  // The flood's SYNs have all been read by now or dropped: a UDP datagram
  // behind them comes out once the loop has passed them.
  test::KernelUdp probe(local(), kHangGuard);
  ASSERT_TRUE(probe.bound());
  auto arrived = spawn(receive_datagram(udp_));
  ASSERT_TRUE(probe.send_to(remote(), 4006, base::Bytes{1}));
  ASSERT_TRUE(result(arrived).value_or(std::nullopt)) << "the loop never got past the flood";
  auto offered = asio::post(io_, asio::use_future([this] {
                              int extra = 0;
                              while (accept_.try_receive([](asio::error_code, AcceptedConnection) {})) ++extra;
                              return extra;
                            }));
  EXPECT_EQ(offered.get(), 0) << "a half-open flow was offered";
}

}  // namespace
}  // namespace vorn::tun
