// The Linux leak guard. What it asks of resolved and nft, through stand-ins
// that record their arguments and input (the machine's own resolver and
// firewall are never touched); and its table in the kernel, in a network
// namespace of the test's own, judged by what the kernel lets a socket send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/leak_guard.hpp"
#include "platform/linux/socket_mark.hpp"
#include "platform/physical_link.hpp"

namespace vorn::platform {
namespace {

using Lines = std::vector<std::string>;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string read_all(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// resolved's socket (listening or absent) and stand-ins for resolvectl and
// nft that append "tool arguments..." to one log, keep what nft read, and
// exit with a chosen code.
class StandIns {
 public:
  StandIns() {
    char pattern[] = "/tmp/vorn-guard-XXXXXX";
    dir_ = ::mkdtemp(pattern) ? pattern : "";
    (void)run("mkdir " + dir_ + "/bin");
  }
  ~StandIns() {
    if (listener_ >= 0) ::close(listener_);
    (void)run("rm -rf " + dir_);
  }

  void resolved_runs() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::listen(listener_, 8);
  }
  // `fails_on`: the argument text that makes it exit 1.
  void tool(const std::string& name, const std::string& fails_on = "-") {
    const std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << dir_ << "/calls\n"
                        << "if [ \"$*\" = \"-f -\" ]; then cat > " << dir_ << "/input; fi\n"
                        << "if [ \"$*\" = \"" << fails_on << "\" ]; then exit 1; fi\n";
    ::chmod(path.c_str(), 0755);
  }
  LeakGuardAccess access() const { return {{socket_path(), dir_ + "/bin"}, dir_ + "/bin"}; }
  Lines take_calls() {
    Lines calls;
    std::ifstream file(dir_ + "/calls");
    for (std::string line; std::getline(file, line);) calls.push_back(line);
    ::unlink((dir_ + "/calls").c_str());
    return calls;
  }
  std::string input() const { return read_all(dir_ + "/input"); }

 private:
  std::string socket_path() const { return dir_ + "/io.systemd.Resolve"; }
  std::string dir_;
  int listener_ = -1;
};

LeakGuardRequest request_for(bool block, bool lan = false) {
  LeakGuardRequest request;
  request.adapter_name = "vg0";
  request.tun_address = asio::ip::make_address_v4("10.7.0.2");
  request.dns_servers = {asio::ip::make_address("127.0.0.1")};
  request.upstreams = {asio::ip::make_address("203.0.113.5"), asio::ip::make_address("2001:db8::5")};
  request.block_untunneled = block;
  request.allow_lan = lan;
  return request;
}

const char* kNoResolved =
    "[leak-guard] systemd-resolved is not running; the machine's name lookups are not redirected to the adapter\n";

// What is asked of the tools for each setting, on the way in and on the way
// out, and that a failure leaves nothing of ours behind.
TEST(LinuxLeakGuard, AsksResolvedAndNftAndTakesItAllBack) {
  struct Case {
    const char* name;
    bool resolved;
    bool block;
    const char* missing;   // a tool not there
    const char* fails_on;  // the call that exits 1
    Lines want_open;
    std::optional<std::string> error;
    Lines want_close;
    std::string printed;
  };
  const Lines dns_in{"resolvectl domain vg0 ~.", "resolvectl default-route vg0 true"};
  const Case cases[] = {
      {"dns only", true, false, "", "-", dns_in, std::nullopt, {"resolvectl revert vg0"}, ""},
      {"no resolved", false, false, "", "-", {}, std::nullopt, {}, kNoResolved},
      {"kill switch",
       true,
       true,
       "",
       "-",
       {"resolvectl domain vg0 ~.", "resolvectl default-route vg0 true", "nft -f -"},
       std::nullopt,
       {"nft delete table inet vorn_guard", "resolvectl revert vg0"},
       ""},
      {"kill switch, no resolved",
       false,
       true,
       "",
       "-",
       {"nft -f -"},
       std::nullopt,
       {"nft delete table inet vorn_guard"},
       kNoResolved},
      {"nft missing",
       true,
       true,
       "nft",
       "-",
       {"resolvectl domain vg0 ~.", "resolvectl default-route vg0 true", "resolvectl revert vg0"},
       "nft not found in PATH",
       {},
       ""},
      {"nft refuses", false, true, "", "-f -", {"nft -f -"}, "command failed (exit 1): nft -f -", {}, kNoResolved},
      // Said, and the kill switch goes in all the same.
      {"resolved refuses the default route",
       true,
       true,
       "",
       "default-route vg0 true",
       {"resolvectl domain vg0 ~.", "resolvectl default-route vg0 true", "resolvectl domain vg0 ", "nft -f -"},
       std::nullopt,
       {"nft delete table inet vorn_guard"},
       "[leak-guard] the machine's name lookups are not redirected to the adapter: command failed (exit 1): "
       "resolvectl default-route vg0 true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns tools;
    if (c.resolved) tools.resolved_runs();
    for (const char* name : {"resolvectl", "nft"}) {
      if (std::string(name) != c.missing) tools.tool(name, c.fails_on);
    }
    testing::internal::CaptureStderr();
    auto guard = open_leak_guard_with(request_for(c.block), tools.access());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    EXPECT_EQ(tools.take_calls(), c.want_open);
    if (c.error) {
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error().text, *c.error);
      EXPECT_EQ(guard.error().kind,
                std::string(c.missing).empty() ? RouteErrorKind::CommandFailed : RouteErrorKind::ToolMissing);
      EXPECT_FALSE(direct_sockets_marked());
      continue;
    }
    ASSERT_TRUE(guard) << guard.error().text;
    EXPECT_EQ(direct_sockets_marked(), c.block);
    if (c.block) {
      EXPECT_EQ(tools.input(), *kill_switch_ruleset(request_for(true)));
    }
    guard->reset();
    EXPECT_EQ(tools.take_calls(), c.want_close);
    EXPECT_FALSE(direct_sockets_marked());
  }
}

TEST(LinuxLeakGuard, StaleTableIsDeletedQuietly) {
  StandIns tools;
  tools.tool("nft", "delete table inet vorn_guard");
  testing::internal::CaptureStderr();
  clean_stale_leak_guard_with(tools.access());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tools.take_calls(), Lines{"nft delete table inet vorn_guard"});
  StandIns none;  // no nft at all: nothing said either
  testing::internal::CaptureStderr();
  clean_stale_leak_guard_with(none.access());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LinuxLeakGuard, AdapterNamesThatWouldBreakTheTableAreRefused) {
  for (const char* name : {"", "a\"b", "a b", "a\nb", "a\\b", "sixteen-letters!"}) {
    LeakGuardRequest request = request_for(true);
    request.adapter_name = name;
    auto text = kill_switch_ruleset(request);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().kind, RouteErrorKind::Invalid);
  }
  EXPECT_TRUE(kill_switch_ruleset(request_for(true)));
}

// The table in the kernel of a namespace of the test's own: phys0 (a veth
// link, 192.0.2.10/24, default via 192.0.2.1) plays the physical link and
// vg0 the adapter (198.51.100.0/24). A locally sent datagram the table
// drops fails at once with EPERM, so the kernel's verdict is read from
// sendto alone.
class LinuxLeakGuardKernel : public testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
    if (!run("nft list ruleset")) GTEST_SKIP() << "nft cannot be used here";
    for (const char* command : {"ip link set lo up", "ip link add phys0 type veth peer name phys1",
                                "ip link set phys1 up", "ip addr add 192.0.2.10/24 dev phys0", "ip link set phys0 up",
                                "ip route add default via 192.0.2.1", "ip link add vg0 type veth peer name vg1",
                                "ip link set vg1 up", "ip link set vg0 up", "ip route add 198.51.100.0/24 dev vg0"}) {
      ASSERT_TRUE(run(command)) << command;
    }
  }
  static bool table_present() { return run("nft list table inet vorn_guard"); }
};

// 0, or the errno of a datagram to `destination`, from a socket that
// carries `mark` (0: none).
int send_to(const char* destination, std::uint32_t mark = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7777);
  ::inet_pton(AF_INET, destination, &to.sin_addr);
  const char byte = 'x';
  const ssize_t sent = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = sent == 1 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST_F(LinuxLeakGuardKernel, DropsWhatWouldLeaveOutsideTheTunnel) {
  struct Destination {
    const char* address;
    std::uint32_t mark;
    int without_lan;
    int with_lan;
  };
  const Destination destinations[] = {
      {"203.0.113.9", 0, EPERM, EPERM},                      // anywhere else, by the physical link
      {"203.0.113.9", kDirectSocketMark, 0, 0},              // the client's own direct socket
      {"203.0.113.9", kDirectSocketMark + 1, EPERM, EPERM},  // someone else's mark
      {"203.0.113.5", 0, 0, 0},                              // a tunnel server
      {"198.51.100.7", 0, 0, 0},                             // into the adapter
      {"127.0.0.1", 0, 0, 0},                                // loopback
      {"192.168.1.20", 0, EPERM, 0},                         // the LAN
      {"192.0.2.1", 0, EPERM, EPERM},                        // the gateway is no private network
      {"224.0.0.251", 0, EPERM, 0},                          // multicast
  };
  for (const Destination& d : destinations) EXPECT_EQ(send_to(d.address, d.mark), 0) << "before: " << d.address;
  for (bool lan : {false, true}) {
    auto guard = open_leak_guard_with(request_for(true, lan), LeakGuardAccess{{"/nonexistent/resolve", {}}, {}});
    ASSERT_TRUE(guard) << guard.error().text;
    ASSERT_TRUE(table_present());
    for (const Destination& d : destinations) {
      EXPECT_EQ(send_to(d.address, d.mark), lan ? d.with_lan : d.without_lan)
          << d.address << " mark " << d.mark << (lan ? " with" : " without") << " allow_lan";
    }
    guard->reset();
    EXPECT_FALSE(table_present());
    EXPECT_EQ(send_to("203.0.113.9"), 0) << "after the guard went";
  }
}

// A table a killed run left, with a rule of someone else's in it for good
// measure, goes at the next start; a second guard replaces a leftover one
// instead of failing on it.
TEST_F(LinuxLeakGuardKernel, LeftoverTableIsReplacedOrCleaned) {
  ASSERT_TRUE(run("nft add table inet vorn_guard"));
  ASSERT_TRUE(run("nft add chain inet vorn_guard extra '{ type filter hook output priority 0; policy drop; }'"));
  {
    auto guard = open_leak_guard_with(request_for(true), LeakGuardAccess{{"/nonexistent/resolve", {}}, {}});
    ASSERT_TRUE(guard) << guard.error().text;
    EXPECT_FALSE(run("nft list chain inet vorn_guard extra")) << "the leftover chain survived";
    EXPECT_EQ(send_to("198.51.100.7"), 0);
  }
  ASSERT_TRUE(run("nft add table inet vorn_guard"));
  clean_stale_leak_guard();
  EXPECT_FALSE(table_present());
  EXPECT_EQ(send_to("203.0.113.9"), 0);
}

}  // namespace
}  // namespace vorn::platform
