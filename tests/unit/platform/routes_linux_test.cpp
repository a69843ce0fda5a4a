// The Linux routes against the kernel. Each test moves its process into a
// network namespace of its own before anything else runs (ctest runs tests
// as parallel processes, so none shares one), builds a physical side there
// (phys0 on 192.0.2.10/24, default via 192.0.2.1) and reads the kernel's
// tables back with `ip`, which is independent of the code under test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/kernel_udp.hpp"
#include "support/event_loop.hpp"
#include "base/use_tuple.hpp"
#include "platform/linux/resolved_dns.hpp"
#include "platform/routes.hpp"
#include "platform/tun_device.hpp"
#include "tun/ip_packet.hpp"

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;
using base::use_tuple;
using Lines = std::vector<std::string>;

// Only a guard against hangs; nothing here should take more than a
// fraction of it.
constexpr auto kHangGuard = 60s;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The command's output lines, trimmed, empty ones dropped, sorted.
Lines lines_of(const std::string& command) {
  Lines lines;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return lines;
  std::string all;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) all.append(buffer, n);
  ::pclose(pipe);
  std::istringstream stream(all);
  for (std::string line; std::getline(stream, line);) {
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    lines.push_back(line.substr(first, line.find_last_not_of(' ') - first + 1));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

Lines plus(Lines lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return sorted(std::move(lines));
}

struct Tables {
  Lines ipv4;
  Lines ipv6;
  bool operator==(const Tables&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Tables& tables) {
  out << "\nIPv4:\n";
  for (const auto& line : tables.ipv4) out << "  " << line << "\n";
  out << "IPv6:\n";
  for (const auto& line : tables.ipv6) out << "  " << line << "\n";
  return out;
}

// A route's "linkdown" mark is left out: the kernel sets it a moment after
// the carrier goes, not with it.
Lines routes_of(const std::string& command) { return lines_of(command + " | sed 's/ linkdown//'"); }

Tables read_tables() { return {routes_of("ip -4 route show table main"), routes_of("ip -6 route show table main")}; }

Tables plus(const Tables& tables, const Lines& ipv4, const Lines& ipv6 = {}) {
  return {plus(tables.ipv4, ipv4), plus(tables.ipv6, ipv6)};
}

// What a route step prints on standard error, and its result.
template <typename Call>
auto capturing_stderr(Call call, std::string& printed) {
  testing::internal::CaptureStderr();
  auto result = call();
  printed = testing::internal::GetCapturedStderr();
  return result;
}

bool ipv6_available() { return ::access("/proc/sys/net/ipv6", F_OK) == 0; }

Lines interface_names() {
  Lines names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

// Moves the process, single-threaded here, into a network namespace of its
// own, or says why it cannot. Routes are only ever applied after this: the
// namespace just made holds nothing but loopback, and every thread or
// process started afterwards stays in it. New interfaces get no IPv6, so
// the kernel sends nothing into the adapter of its own accord; loopback
// keeps it for the blackhole routes.
std::string enter_own_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace of its own: ") + std::strerror(errno);
  if (interface_names() != Lines{"lo"}) return "the new network namespace is not empty";
  if (!run("ip link set lo up")) return "`ip` cannot bring loopback up";
  if (ipv6_available() && !run("sysctl -w net.ipv6.conf.default.disable_ipv6=1")) return "IPv6 of new links stays on";
  return "";
}

std::string tun_unavailable() {
  int probe = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (probe < 0) return std::string("/dev/net/tun cannot be opened: ") + std::strerror(errno);
  ::close(probe);
  return "";
}

// phys0 is one end of a veth pair whose other end is up, so it has a carrier.
testing::AssertionResult make_physical_side() {
  for (const char* command :
       {"ip link add phys0 type veth peer name phys1", "ip link set phys1 up", "ip addr add 192.0.2.10/24 dev phys0",
        "ip link set phys0 up", "ip route add default via 192.0.2.1"}) {
    if (!run(command)) return testing::AssertionFailure() << "failed: " << command;
  }
  return testing::AssertionSuccess();
}

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

tun::Ipv4Address host_order(const char* text) { return v4(text).to_uint(); }

using vorn::test::EventLoop;

// A temporary directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vorn-routes-XXXXXX";
    path_ = ::mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    if (!path_.empty()) (void)run("rm -rf " + path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A stand-in for systemd-resolved: its socket (listening, left behind by a
// stopped resolved, or absent) and a resolvectl that records its arguments
// and exits with a chosen code. The machine's own resolver is never asked.
class FakeResolved {
 public:
  enum class Socket { Listening, Stale, Absent };

  ResolvedAccess access(Socket socket, bool with_tool, int exit_code = 0) {
    const std::string socket_path = dir_.path() + "/io.systemd.Resolve";
    const std::string tools = dir_.path() + "/bin";
    ::unlink(socket_path.c_str());
    listener_.reset();
    if (socket != Socket::Absent) listener_.emplace(socket_path);
    if (socket == Socket::Stale) listener_.reset();
    (void)run("rm -rf " + tools + " && mkdir " + tools);
    if (with_tool) {
      const std::string tool = tools + "/resolvectl";
      std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> " << calls_path() << "\nexit " << exit_code << "\n";
      ::chmod(tool.c_str(), 0755);
    }
    return {socket_path, tools};
  }

  // The argument lists the tool was run with since the last call.
  Lines take_calls() {
    Lines calls;
    std::ifstream file(calls_path());
    for (std::string line; std::getline(file, line);) calls.push_back(line);
    ::unlink(calls_path().c_str());
    return calls;
  }

 private:
  // A listening Unix socket; closing it leaves its file behind.
  class Listener {
   public:
    explicit Listener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      (void)::listen(fd_, 8);
    }
    ~Listener() { ::close(fd_); }

   private:
    int fd_;
  };

  std::string calls_path() const { return dir_.path() + "/calls"; }

  TempDir dir_;
  std::optional<Listener> listener_;
};

asio::awaitable<std::optional<base::Bytes>> receive_udp_to(TunDevice& tun, tun::Ipv4Address destination) {
  for (;;) {
    auto [ec, packet] = co_await tun.inbound().async_receive(use_tuple);
    if (ec) co_return std::nullopt;
    auto ip = tun::parse_ipv4(*packet);
    if (!ip || ip->protocol != tun::kProtocolUdp || ip->destination != destination) continue;
    auto udp = tun::parse_udp(ip->payload);
    if (udp) co_return base::Bytes(udp->payload.begin(), udp->payload.end());
  }
}

// The payload of the next UDP datagram the system sends into the adapter to
// `destination`, passing over anything else; none within the hang guard.
std::optional<base::Bytes> next_udp_to(TunDevice& tun, asio::any_io_executor executor, const char* destination) {
  auto future = asio::co_spawn(executor, receive_udp_to(tun, host_order(destination)), asio::use_future);
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    tun.close();  // ends the wait, so the loop can stop
    return std::nullopt;
  }
  return future.get();
}

// The interface the kernel picks for `destination`, with its gateway.
std::string route_to(const char* destination) {
  Lines lines = lines_of(std::string("ip -o route get ") + destination);
  if (lines.empty()) return "none";
  std::istringstream words(lines.front());
  std::string word, via, dev;
  while (words >> word) {
    if (word == "via") words >> via;
    if (word == "dev") words >> dev;
  }
  return dev + (via.empty() ? "" : " via " + via);
}

RouteRequest request_for(const std::string& adapter) {
  RouteRequest request;
  request.adapter_name = adapter;
  request.tun_address = v4("10.7.0.2");
  request.tun_prefix_length = 24;
  request.gateway = v4("192.0.2.1");
  request.upstreams = {asio::ip::make_address("203.0.113.9")};
  request.bypass_routes = {"198.51.100.0/24"};
  request.dns_servers = {asio::ip::make_address("10.7.0.1")};
  return request;
}

std::string adapter_prefix_route(const std::string& adapter) {
  return "10.7.0.0/24 dev " + adapter + " proto kernel scope link src 10.7.0.2";
}

Lines blackhole_lines() {
  if (!ipv6_available()) return {};
  return {"blackhole ::/1 dev lo proto 118 metric 1 pref medium",
          "blackhole 8000::/1 dev lo proto 118 metric 1 pref medium"};
}

class LinuxRoutes : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = enter_own_namespace(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(make_physical_side());
  }
};

// The same with a tun adapter possible.
class LinuxTunRoutes : public LinuxRoutes {
 protected:
  void SetUp() override {
    if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
    LinuxRoutes::SetUp();
  }
};

// The whole set-up against the kernel: the tables hold exactly what the
// steps add, traffic follows them both ways through the adapter, and
// removal leaves the tables as they were, but for the adapter's own
// address, which stays.
TEST_F(LinuxTunRoutes, AppliesAndRemovesAgainstTheKernel) {
  EventLoop loop;
  auto device = open_tun_device(loop.executor(), "vrt-main", false);
  ASSERT_TRUE(device) << device.error();
  TunDevice& tun = **device;
  const std::string index = std::to_string(tun.index());
  const Tables before = read_tables();

  auto gateway = discover_gateway();
  ASSERT_TRUE(gateway);
  EXPECT_EQ(*gateway, v4("192.0.2.1"));
  RouteRequest request = request_for("vrt-main");
  request.gateway = *gateway;
  // An IPv6 upstream gets no host route.
  request.upstreams = {asio::ip::make_address("203.0.113.9"), asio::ip::make_address("2001:db8::9"),
                       asio::ip::make_address("203.0.113.10")};
  request.bypass_routes = {"198.51.100.0/24", "100.64.0.0/10"};
  // Only the first two reach the link.
  request.dns_servers = {asio::ip::make_address("10.7.0.1"), asio::ip::make_address("10.7.0.53"),
                         asio::ip::make_address("10.7.0.99")};
  FakeResolved resolved;
  const ResolvedAccess access = resolved.access(FakeResolved::Socket::Listening, true);

  std::string printed;
  auto applied = capturing_stderr([&] { return apply_routes_with(request, access); }, printed);
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(printed, "[routes] using Linux interface " + index + " alias `vrt-main`\n");
  EXPECT_EQ(resolved.take_calls(), Lines{"dns vrt-main 10.7.0.1 10.7.0.53"});
  const std::vector<AppliedRoute> want_recorded = {
      {"203.0.113.9/32", "192.0.2.1", std::nullopt},
      {"203.0.113.10/32", "192.0.2.1", std::nullopt},
      {"198.51.100.0/24", "192.0.2.1", std::nullopt},
      {"100.64.0.0/10", "192.0.2.1", std::nullopt},
      {"0.0.0.0/1", "0.0.0.0", index},
      {"128.0.0.0/1", "0.0.0.0", index},
  };
  EXPECT_EQ(applied->routes, want_recorded);
  EXPECT_TRUE(applied->ipv6_blackhole);
  EXPECT_EQ(read_tables(), plus(before,
                                {
                                    "0.0.0.0/1 dev vrt-main proto 118 scope link src 10.7.0.2 metric 1",
                                    "128.0.0.0/1 dev vrt-main proto 118 scope link src 10.7.0.2 metric 1",
                                    adapter_prefix_route("vrt-main"),
                                    "203.0.113.9 via 192.0.2.1 dev phys0 proto 118 metric 1",
                                    "203.0.113.10 via 192.0.2.1 dev phys0 proto 118 metric 1",
                                    "198.51.100.0/24 via 192.0.2.1 dev phys0 proto 118 metric 1",
                                    "100.64.0.0/10 via 192.0.2.1 dev phys0 proto 118 metric 1",
                                },
                                blackhole_lines()));
  EXPECT_EQ(lines_of("ip -o -4 addr show dev vrt-main | awk '{print $4}'"), Lines{"10.7.0.2/24"});
  EXPECT_EQ(lines_of("ip -o link show dev vrt-main | grep -c '[<,]UP[,>]'"), Lines{"1"});

  // The kernel's own choice for each kind of destination.
  const struct {
    const char* destination;
    std::string want;
  } choices[] = {
      {"203.0.113.5", "vrt-main"},              // 128.0.0.0/1
      {"10.200.0.1", "vrt-main"},               // 0.0.0.0/1
      {"203.0.113.9", "phys0 via 192.0.2.1"},   // an upstream
      {"198.51.100.7", "phys0 via 192.0.2.1"},  // a bypass network
      {"100.100.1.1", "phys0 via 192.0.2.1"},   // another bypass network
      {"192.0.2.77", "phys0"},                  // the physical link itself
      {"10.7.0.9", "vrt-main"},                 // the adapter's own subnet
  };
  for (const auto& choice : choices) EXPECT_EQ(route_to(choice.destination), choice.want) << choice.destination;
  // What the adapter's address sends stays on the adapter, even where a host
  // route leads to the gateway: a program's connection made before the route
  // came keeps reaching the client.
  const Lines rule = {"100: from 10.7.0.2 lookup 10702 proto 118"};
  const char* const kRules = "ip rule show | grep 'lookup 10702' | tr -s '\\t ' ' '";
  EXPECT_EQ(lines_of(kRules), rule);
  EXPECT_EQ(lines_of("ip route show table 10702"), Lines{"default dev vrt-main proto 118 scope link src 10.7.0.2"});
  EXPECT_EQ(lines_of("ip -o route get 203.0.113.9 from 10.7.0.2 | grep -o 'dev [^ ]*'"), Lines{"dev vrt-main"});

  // Out through the adapter from the TUN address, and back in to it.
  test::KernelUdp local("10.7.0.2", kHangGuard);
  ASSERT_TRUE(local.bound());
  const base::Bytes payload = {'r', 'o', 'u', 't', 'e', 'd'};
  ASSERT_TRUE(local.send_to("203.0.113.5", 4000, payload));
  auto sent = next_udp_to(tun, loop.executor(), "203.0.113.5");
  ASSERT_TRUE(sent) << "nothing came out of the adapter";
  EXPECT_EQ(*sent, payload);
  const tun::Ipv4Endpoint remote{host_order("203.0.113.5"), 4000};
  auto reply = std::make_shared<const base::Bytes>(
      tun::build_udp_datagram(remote, {host_order("10.7.0.2"), local.port()}, payload));
  ASSERT_TRUE(tun.outbound().try_send(asio::error_code(), reply));
  auto got = local.receive();
  ASSERT_TRUE(got) << "the kernel did not deliver the adapter's datagram";
  EXPECT_EQ(got->first, payload);
  EXPECT_EQ(got->second, remote);

  remove_routes(*applied);
  EXPECT_TRUE(applied->routes.empty());
  EXPECT_FALSE(applied->ipv6_blackhole);
  EXPECT_EQ(read_tables(), plus(before, {adapter_prefix_route("vrt-main")}));
  EXPECT_EQ(lines_of(kRules), Lines{});
  EXPECT_EQ(lines_of("ip route show table 10702"), Lines{});
  remove_routes(*applied);  // nothing left to remove
  EXPECT_EQ(read_tables(), plus(before, {adapter_prefix_route("vrt-main")}));
}

// The DNS step: through resolved's tool where resolved runs, else one
// warning and nothing changed. A failure takes the host routes added so far
// away again; only the adapter's address stays.
TEST_F(LinuxTunRoutes, DnsGoesThroughResolvedOrIsLeftAlone) {
  EventLoop loop;
  auto device = open_tun_device(loop.executor(), "vrt-dns", false);
  ASSERT_TRUE(device) << device.error();
  const Tables before = read_tables();
  const std::string using_line =
      "[routes] using Linux interface " + std::to_string((*device)->index()) + " alias `vrt-dns`\n";
  const std::string warning =
      "[routes] systemd-resolved is not running; the system resolver is left unchanged (DNS servers of the adapter "
      "not set)\n";
  using Socket = FakeResolved::Socket;
  const struct {
    const char* what;
    Socket socket;
    bool tool;
    int exit_code;
    Lines want_calls;
    std::optional<RouteErrorKind> want_kind;
    std::string want_error;
    std::string want_printed;
  } cases[] = {
      {"resolved runs", Socket::Listening, true, 0, {"dns vrt-dns 10.7.0.1"}, std::nullopt, "", using_line},
      {"no resolved", Socket::Absent, true, 0, {}, std::nullopt, "", using_line + warning},
      {"resolved stopped, its socket left", Socket::Stale, true, 0, {}, std::nullopt, "", using_line + warning},
      {"the tool fails",
       Socket::Listening,
       true,
       3,
       {"dns vrt-dns 10.7.0.1"},
       RouteErrorKind::CommandFailed,
       "command failed (exit 3): resolvectl dns vrt-dns 10.7.0.1",
       using_line},
      {"no tool",
       Socket::Listening,
       false,
       0,
       {},
       RouteErrorKind::ToolMissing,
       "resolvectl not found in PATH",
       using_line},
  };
  FakeResolved resolved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ResolvedAccess access = resolved.access(c.socket, c.tool, c.exit_code);
    std::string printed;
    auto applied = capturing_stderr([&] { return apply_routes_with(request_for("vrt-dns"), access); }, printed);
    EXPECT_EQ(printed, c.want_printed);
    EXPECT_EQ(resolved.take_calls(), c.want_calls);
    if (c.want_kind) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().kind, *c.want_kind);
      EXPECT_EQ(applied.error().text, c.want_error);
    } else {
      ASSERT_TRUE(applied) << applied.error().text;
      EXPECT_EQ(applied->routes.size(), 4u);
      remove_routes(*applied);
    }
    EXPECT_EQ(read_tables(), plus(before, {adapter_prefix_route("vrt-dns")}));
  }
}

// A request that cannot be applied fails before anything changes: the
// tables, the adapter's address and its link state stay as they were.
TEST_F(LinuxTunRoutes, RefusesBadRequestsBeforeChangingAnything) {
  EventLoop loop;
  auto device = open_tun_device(loop.executor(), "vrt-bad", false);
  ASSERT_TRUE(device) << device.error();
  const Tables before = read_tables();
  const Lines link_before = lines_of("ip -o addr show dev vrt-bad; ip -o link show dev vrt-bad");
  const struct {
    const char* what;
    std::string adapter;
    std::vector<std::string> bypass;
    bool dns;
    RouteErrorKind want_kind;
    std::string want_error;
  } cases[] = {
      {"bypass without prefix",
       "vrt-bad",
       {"198.51.100.0/24", "10.0.0.0"},
       true,
       RouteErrorKind::Invalid,
       "CIDR `10.0.0.0` is missing `/prefix`"},
      {"bypass prefix too long",
       "vrt-bad",
       {"10.0.0.0/33"},
       true,
       RouteErrorKind::Invalid,
       "CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)"},
      {"bypass not an address",
       "vrt-bad",
       {"10.0.0/8"},
       true,
       RouteErrorKind::Invalid,
       "CIDR `10.0.0/8` has invalid address"},
      {"no DNS server", "vrt-bad", {}, false, RouteErrorKind::Invalid, "TUN mode requires at least one DNS server"},
      {"no such adapter",
       "vrt-absent",
       {},
       true,
       RouteErrorKind::AdapterMissing,
       "io: TUN adapter `vrt-absent` did not appear in the Linux interface list"},
      {"a name too long for the kernel",
       "vrt-name-too-long",
       {},
       true,
       RouteErrorKind::AdapterMissing,
       "io: TUN adapter `vrt-name-too-long` did not appear in the Linux interface list"},
  };
  FakeResolved resolved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteRequest request = request_for(c.adapter);
    request.bypass_routes = c.bypass;
    if (!c.dns) request.dns_servers.clear();
    std::string printed;
    auto applied = capturing_stderr(
        [&] { return apply_routes_with(request, resolved.access(FakeResolved::Socket::Listening, true)); }, printed);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, c.want_kind);
    EXPECT_EQ(applied.error().text, c.want_error);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(resolved.take_calls(), Lines{});
    EXPECT_EQ(read_tables(), before);
    EXPECT_EQ(lines_of("ip -o addr show dev vrt-bad; ip -o link show dev vrt-bad"), link_before);
  }
}

// A route the kernel refuses ends the set-up with the `ip` command that
// would fail the same way; the host routes added before it stay, as does
// the adapter's address. Each case adds to what the earlier ones left.
TEST_F(LinuxTunRoutes, KernelRefusalEndsTheSetUp) {
  EventLoop loop;
  auto device = open_tun_device(loop.executor(), "vrt-refuse", false);
  ASSERT_TRUE(device) << device.error();
  const Tables before = read_tables();
  const struct {
    const char* what;
    const char* gateway;
    std::vector<const char*> upstreams;
    std::vector<std::string> bypass;
    std::string want_error;
    Lines now_left;
  } cases[] = {
      {"a gateway on no link",
       "198.18.5.1",
       {"203.0.113.9"},
       {},
       "command failed (Network is unreachable, os error 101): ip route add 203.0.113.9/32 via 198.18.5.1 metric 1",
       {}},
      {"a bypass network with host bits",
       "192.0.2.1",
       {"203.0.113.21", "203.0.113.22"},
       {"198.51.100.0/25", "198.51.100.7/24", "192.0.2.128/25"},
       "command failed (Invalid argument, os error 22): ip route add 198.51.100.7/24 via 192.0.2.1 metric 1",
       {"203.0.113.21 via 192.0.2.1 dev phys0 proto 118 metric 1",
        "203.0.113.22 via 192.0.2.1 dev phys0 proto 118 metric 1",
        "198.51.100.0/25 via 192.0.2.1 dev phys0 proto 118 metric 1"}},
  };
  FakeResolved resolved;
  Lines left = {adapter_prefix_route("vrt-refuse")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteRequest request = request_for("vrt-refuse");
    request.gateway = v4(c.gateway);
    request.upstreams.clear();
    for (const char* upstream : c.upstreams) request.upstreams.push_back(asio::ip::make_address(upstream));
    request.bypass_routes = c.bypass;
    std::string printed;
    auto applied = capturing_stderr(
        [&] { return apply_routes_with(request, resolved.access(FakeResolved::Socket::Listening, true)); }, printed);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, RouteErrorKind::CommandFailed);
    EXPECT_EQ(applied.error().text, c.want_error);
    EXPECT_EQ(resolved.take_calls(), Lines{}) << "DNS comes after the host routes";
    left = plus(left, c.now_left);
    EXPECT_EQ(read_tables(), plus(before, left));
  }
}

// The default route of the main table with a gateway; of several, the one
// the kernel uses (the lowest metric, the first added of equal ones). Each
// case starts from the main table without a default route.
TEST_F(LinuxRoutes, DiscoversTheGatewayTheKernelUses) {
  const struct {
    const char* what;
    std::vector<const char*> commands;
    std::optional<const char*> want;
  } cases[] = {
      {"no default route", {}, std::nullopt},
      {"one", {"ip route add default via 192.0.2.1"}, "192.0.2.1"},
      {"the lowest metric of several",
       {"ip route add default via 192.0.2.1 metric 10", "ip route add default via 192.0.2.2 metric 5",
        "ip route add default via 192.0.2.3 metric 7"},
       "192.0.2.2"},
      {"one without a gateway passed over",
       {"ip route add default dev phys0 metric 0", "ip route add default via 192.0.2.4 metric 9"},
       "192.0.2.4"},
      {"only on the link", {"ip route add default dev phys0"}, std::nullopt},
      {"another table's", {"ip route add default via 192.0.2.5 table 100"}, std::nullopt},
      {"a blackhole", {"ip route add blackhole default"}, std::nullopt},
      {"two equal metrics: the first listed",
       {"ip route add default via 192.0.2.6 metric 3", "ip route append default via 192.0.2.7 metric 3"},
       "192.0.2.6"},
      // Last: loopback loses its address, so a loopback gateway can be set.
      {"a loopback gateway passed over",
       {"ip addr del 127.0.0.1/8 dev lo", "ip route add default via 127.0.0.2 dev phys0 onlink",
        "ip route add default via 192.0.2.8 metric 1"},
       "192.0.2.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)run("ip route flush exact 0.0.0.0/0 table main; ip route flush table 100");
    for (const char* command : c.commands) ASSERT_TRUE(run(command)) << command;
    auto gateway = discover_gateway();
    if (!c.want) {
      EXPECT_FALSE(gateway) << gateway->to_string();
    } else {
      ASSERT_TRUE(gateway);
      EXPECT_EQ(gateway->to_string(), *c.want);
    }
  }
}

// Only half-default routes of the TUN address go: named as source or
// gateway, or leaving through an interface that carries the address.
TEST_F(LinuxTunRoutes, CleansOnlyHalfDefaultsOfTheTunAddress) {
  ASSERT_TRUE(run("ip tuntap add mode tun name vrt-old"));
  ASSERT_TRUE(run("ip addr add 10.7.0.2/24 dev vrt-old"));
  ASSERT_TRUE(run("ip link set vrt-old up"));
  const Tables before = read_tables();
  const struct {
    const char* route;  // as `ip route` takes it
    const char* listed;
    std::optional<const char*> removed_by;  // the TUN address whose clean-up removes it
  } cases[] = {
      {"0.0.0.0/1 dev vrt-old src 10.7.0.2 metric 1", "0.0.0.0/1 dev vrt-old scope link src 10.7.0.2 metric 1",
       "10.7.0.2"},
      {"128.0.0.0/1 dev vrt-old metric 1", "128.0.0.0/1 dev vrt-old scope link metric 1", "10.7.0.2"},
      {"0.0.0.0/1 dev phys0 src 10.7.0.2 metric 4", "0.0.0.0/1 dev phys0 scope link src 10.7.0.2 metric 4", "10.7.0.2"},
      {"128.0.0.0/1 via 10.8.0.2 dev phys0 onlink metric 8", "128.0.0.0/1 via 10.8.0.2 dev phys0 metric 8 onlink",
       "10.8.0.2"},
      {"0.0.0.0/1 via 192.0.2.1 metric 5", "0.0.0.0/1 via 192.0.2.1 dev phys0 metric 5", std::nullopt},
      {"128.0.0.0/1 dev phys0 metric 1", "128.0.0.0/1 dev phys0 scope link metric 1", std::nullopt},
      {"0.0.0.0/2 dev vrt-old src 10.7.0.2", "0.0.0.0/2 dev vrt-old scope link src 10.7.0.2", std::nullopt},
      // Not listed in the main table; only that table is looked at.
      {"0.0.0.0/1 dev vrt-old src 10.7.0.2 table 100", "", std::nullopt},
  };
  // Appended, since several share a key (prefix and metric).
  for (const auto& c : cases) ASSERT_TRUE(run(std::string("ip route append ") + c.route)) << c.route;
  for (const char* address : {"10.7.0.2", "10.8.0.2"}) {
    SCOPED_TRACE(address);
    clean_stale_routes(v4(address), "vrt-old");
    Lines remaining;
    for (const auto& c : cases) {
      const bool gone =
          c.removed_by && (std::string(*c.removed_by) == "10.7.0.2" || std::string(*c.removed_by) == address);
      if (!gone && *c.listed) remaining.push_back(c.listed);
    }
    EXPECT_EQ(read_tables(), plus(before, remaining));
  }
  EXPECT_EQ(routes_of("ip route show table 100"), Lines{"0.0.0.0/1 dev vrt-old scope link src 10.7.0.2"});
}

// A process that applied routes on a persistent adapter is killed: its
// half-defaults stay behind until the next start cleans them, leaving a
// foreign half-default alone; a new set-up on the leftover adapter then
// takes over the host routes the killed one left and removes them with its
// own.
TEST_F(LinuxTunRoutes, CleansWhatAKilledProcessLeft) {
  ASSERT_TRUE(run("ip tuntap add mode tun name vrt-stale"));
  const Tables before = read_tables();
  RouteRequest request = request_for("vrt-stale");
  FakeResolved resolved;
  const ResolvedAccess access = resolved.access(FakeResolved::Socket::Absent, false);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No event loop runs: the adapter only has to be held open.
    asio::io_context io;
    auto device = open_tun_device(io.get_executor(), "vrt-stale", false);
    const char status = device && apply_routes_with(request, access) ? '1' : '0';
    (void)::write(ready[1], &status, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 1);
  char status = '0';
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ASSERT_EQ(status, '1') << "the child's set-up failed";

  const Lines host_routes = {"203.0.113.9 via 192.0.2.1 dev phys0 proto 118 metric 1",
                             "198.51.100.0/24 via 192.0.2.1 dev phys0 proto 118 metric 1"};
  const Lines stale_half_defaults = {"0.0.0.0/1 dev vrt-stale proto 118 scope link src 10.7.0.2 metric 1",
                                     "128.0.0.0/1 dev vrt-stale proto 118 scope link src 10.7.0.2 metric 1"};
  const std::string prefix_route = adapter_prefix_route("vrt-stale") + "";
  EXPECT_EQ(read_tables(),
            plus(before, plus(plus(host_routes, stale_half_defaults), {prefix_route}), blackhole_lines()));

  // Of the same key as the stale one, so only its next hop tells them apart.
  ASSERT_TRUE(run("ip route append 0.0.0.0/1 via 192.0.2.1 dev phys0 metric 1"));
  const Lines foreign = {"0.0.0.0/1 via 192.0.2.1 dev phys0 metric 1"};
  EXPECT_EQ(lines_of("ip rule show | grep -c 'from 10.7.0.2 lookup 10702'"), Lines{"1"});
  clean_stale_routes(v4("10.7.0.2"), "vrt-stale");
  const Tables cleaned = plus(before, plus(foreign, {prefix_route}));
  EXPECT_EQ(read_tables(), cleaned);
  EXPECT_EQ(lines_of("ip rule show | grep -c 'from 10.7.0.2 lookup 10702' || true"), Lines{"0"})
      << "the killed process's rule is gone";
  // Its host routes and IPv6 blackhole carry our mark and go with it; the
  // foreign half-default of the same key stays.
  clean_stale_routes(v4("10.7.0.2"), "vrt-stale");  // nothing more of it
  EXPECT_EQ(read_tables(), cleaned);

  EventLoop loop;
  auto device = open_tun_device(loop.executor(), "vrt-stale", false);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)->outcome(), TunOpenOutcome::ReusedLeftover);
  std::string printed;
  auto applied = capturing_stderr([&] { return apply_routes_with(request, access); }, printed);
  ASSERT_TRUE(applied) << applied.error().text;
  // Listed ahead of ours, so a removal that does not name our adapter
  // would take it.
  ASSERT_TRUE(run("ip route prepend 128.0.0.0/1 via 192.0.2.1 dev phys0 metric 1"));
  remove_routes(*applied);
  EXPECT_EQ(
      read_tables(),
      plus(before, plus(foreign, {"128.0.0.0/1 via 192.0.2.1 dev phys0 metric 1", adapter_prefix_route("vrt-stale")})));
}

}  // namespace
}  // namespace vorn::platform
