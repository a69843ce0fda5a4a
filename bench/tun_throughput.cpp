// Throughput of the userspace TCP stack through a real tun interface: one
// bulk flow kernel -> tun -> stack -> TunTcpStream (a sink), then the stack
// writing to a kernel socket, next to plain loopback TCP of the same size
// measured in the same run. Each at MTU 1500 and 65000. Prints MB/s, the
// interface's packets/s, and the kernel's TCP retransmissions and backlog
// drops during the transfer. Run inside scripts/in-private-netns (it
// creates interfaces); bounded by the size given (default 1024 MiB) and by
// a per-transfer hang guard. Not part of the test suite.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/clock.hpp"
#include "base/use_tuple.hpp"
#include "platform/tun_device.hpp"
#include "tun/ingress_loop.hpp"
#include "tun/tun_tcp_stream.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using base::use_tuple;
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kHangGuard = 180s;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The kernel's own TCP retransmissions (all sockets of the namespace).
std::uint64_t tcp_retransmissions() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Tcp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "RetransSegs") return std::stoull(number);
  }
  return 0;
}

// Packets the kernel dropped from its input backlog, all CPUs.
std::uint64_t backlog_drops() {
  std::ifstream in("/proc/net/softnet_stat");
  std::string processed, dropped, rest;
  std::uint64_t total = 0;
  while (in >> processed >> dropped && std::getline(in, rest)) total += std::stoull(dropped, nullptr, 16);
  return total;
}

struct Counters {
  std::uint64_t into_stack = 0, out_of_stack = 0, retransmissions = 0, drops = 0;
  static Counters read(const std::string& device) {
    Counters c;
    // /proc/net/dev is the namespace's own (sysfs stays the root one's):
    // "name: rx_bytes rx_packets ... (8 fields) tx_bytes tx_packets ...".
    std::ifstream dev("/proc/net/dev");
    std::string line;
    while (!device.empty() && std::getline(dev, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream name(line.substr(0, colon)), fields(line.substr(colon + 1));
      std::string interface;
      name >> interface;
      if (interface != device) continue;
      std::uint64_t v[10] = {};
      for (auto& x : v) fields >> x;
      c.out_of_stack = v[1];  // the kernel received them from the adapter
      c.into_stack = v[9];    // the kernel transmitted them into the adapter
    }
    c.retransmissions = tcp_retransmissions();
    c.drops = backlog_drops();
    return c;
  }
};

class KernelTcp {
 public:
  KernelTcp() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) { guard(fd_); }
  explicit KernelTcp(int fd) : fd_(fd) { guard(fd_); }
  ~KernelTcp() { ::close(fd_); }
  int fd() const { return fd_; }
  bool connect(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  std::uint64_t send(std::uint64_t size) {
    std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    std::uint64_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd_, chunk.data(), std::min<std::uint64_t>(kChunk, size - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    ::shutdown(fd_, SHUT_WR);
    return sent;
  }
  std::uint64_t drain() {
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t got = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return got;
      got += static_cast<std::uint64_t>(n);
    }
  }

 private:
  static void guard(int fd) {
    timeval t{std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  int fd_;
};

// The stack's side of one flow: drains it (size 0) or writes `size` bytes
// and FIN; returns the bytes carried.
asio::awaitable<std::uint64_t> serve(tun::AcceptChannel& accept, std::uint64_t size) {
  auto [ec, connection] = co_await accept.async_receive(use_tuple);
  if (ec) co_return 0;
  auto executor = co_await asio::this_coro::executor;
  tun::TunTcpStream stream(executor, connection.pipe);
  std::vector<std::uint8_t> buffer(kChunk, 0xa5);
  std::uint64_t carried = 0;
  if (size == 0) {
    for (;;) {
      auto [read_error, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
      if (read_error) co_return carried;
      carried += n;
    }
  }
  while (carried < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - carried));
    auto [write_error, wrote] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), use_tuple);
    if (write_error) co_return carried;
    carried += wrote;
  }
  asio::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
  co_return carried;
}

struct Figure {
  double mbps = 0;
  double packets_per_second = 0;
  std::uint64_t retransmissions = 0, drops = 0, carried = 0;
};

Figure measure(const std::string& device, std::uint64_t bytes, auto body) {
  const Counters before = Counters::read(device);
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t carried = body();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Counters after = Counters::read(device);
  const auto packets = (after.into_stack - before.into_stack) + (after.out_of_stack - before.out_of_stack);
  (void)bytes;
  return Figure{static_cast<double>(carried) / seconds / 1e6, static_cast<double>(packets) / seconds,
                after.retransmissions - before.retransmissions, after.drops - before.drops, carried};
}

void print(const char* name, std::uint64_t bytes, const Figure& f, double reference) {
  std::printf("%-34s %8.0f MB/s %9.0f pkts/s  %5.2f x loopback  retrans %6llu  backlog drops %6llu%s\n", name, f.mbps,
              f.packets_per_second, reference > 0 ? f.mbps / reference : 0.0,
              static_cast<unsigned long long>(f.retransmissions), static_cast<unsigned long long>(f.drops),
              f.carried == bytes ? "" : "  INCOMPLETE");
}

// Plain kernel-to-kernel TCP over 127.0.0.1.
Figure loopback(std::uint64_t bytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
  const std::uint16_t port = ntohs(a.sin_port);
  Figure f = measure("", bytes, [&] {
    auto sink = std::async(std::launch::async, [&] { return KernelTcp(::accept(listener, nullptr, nullptr)).drain(); });
    KernelTcp client;
    if (client.connect("127.0.0.1", port)) client.send(bytes);
    return sink.get();
  });
  ::close(listener);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const char* netns = std::getenv("VORN_IN_NETNS");
  if (!netns || std::string(netns) != "1") {
    std::fprintf(stderr, "run inside scripts/in-private-netns: it creates interfaces\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib * 1024 * 1024;
  std::printf("%llu MiB per transfer, one flow, 64 KiB writes; pkts/s counts both directions on the interface\n",
              static_cast<unsigned long long>(mib));
  const Figure reference = loopback(bytes);
  print("plain loopback TCP", bytes, reference, reference.mbps);

  int subnet = 0;
  for (std::uint16_t mtu : {std::uint16_t{1500}, std::uint16_t{65000}}) {
    ++subnet;
    const std::string name = "vtb" + std::to_string(subnet);
    const std::string prefix = "10.203." + std::to_string(subnet) + ".";
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto opened = platform::open_tun_device(io.get_executor(), name, true);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    std::shared_ptr<platform::TunDevice> device = *opened;
    (void)run("sysctl -w net.ipv6.conf." + name + ".disable_ipv6=1");
    if (!run("ip addr add " + prefix + "1/24 dev " + name) ||
        !run("ip link set dev " + name + " mtu " + std::to_string(mtu) + " up"))
      return 1;
    tun::AcceptChannel accept(io, tun::kAcceptQueueCapacity);
    tun::UdpIngressChannel udp(io, tun::kUdpIngressQueueCapacity);
    auto loop = asio::co_spawn(io,
                               tun::run_ingress_loop({device->inbound(), device->outbound(), accept, udp}, mtu,
                                                     base::system_clock(), device->segment_offload()),
                               asio::use_future);
    std::thread thread([&io] { io.run(); });

    const std::string label = " MTU " + std::to_string(mtu);
    std::uint16_t port = 9000;
    Figure up = measure(name, bytes, [&] {
      auto served = asio::co_spawn(io, serve(accept, 0), asio::use_future);
      KernelTcp client;
      if (client.connect(prefix + "2", ++port)) client.send(bytes);
      return served.wait_for(kHangGuard) == std::future_status::ready ? served.get() : 0;
    });
    print(("kernel -> stack (sink)" + label).c_str(), bytes, up, reference.mbps);
    Figure down = measure(name, bytes, [&] {
      auto served = asio::co_spawn(io, serve(accept, bytes), asio::use_future);
      KernelTcp client;
      if (!client.connect(prefix + "2", ++port)) std::perror("connect");
      const std::uint64_t got = client.drain();
      if (got != bytes) std::perror("recv");
      (void)served.wait_for(kHangGuard);
      return got;
    });
    print(("stack -> kernel (source)" + label).c_str(), bytes, down, reference.mbps);

    accept.close();
    device->close();
    (void)loop.wait_for(kHangGuard);
    work.reset();
    io.stop();
    thread.join();
  }
  return 0;
}
