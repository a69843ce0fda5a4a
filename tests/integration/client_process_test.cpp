// The built vorn-client as a user runs it: its start-up lines, exit statuses
// and listening port.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include "child_process.hpp"

namespace vorn::test {
namespace {

const std::string kClient = VORN_BINARY_DIR "/vorn-client";
// Compared as a whole line, so a new build id in the client has to be changed here too.
const std::string kBuildLine = "vorn-client build_id=2026-06-11-raknet-direct-v39";
// This opens an `[[upstreams]]` table, so in a test's configuration top-level keys must come
// before it, and other tables after it.
const std::string kUpstream = "[[upstreams]]\nid = \"edge\"\nserver = \"127.0.0.1:9\"\nsni = \"s\"\nuuid = \"u\"\n";

// The next stderr line that is not a start-up "pinned to" line.
std::optional<std::string> next_diagnostic(ChildProcess& p) {
  // A missing line ends the loop and is passed on, so callers can tell silence from a message. A
  // line is skipped only if it has both the prefix and the `pinned to [` part.
  auto line = p.err_line();
  while (line && line->rfind("upstream `", 0) == 0 && line->find("` pinned to [") != std::string::npos)
    line = p.err_line();
  return line;
}

// Puts the control socket inside the test's own directory, so clients started by different tests
// do not meet at one path.
std::vector<std::string> own_endpoint(const TempDir& dir) {
  return {"VORN_CONTROL_SOCKET=" + dir.path() + "/ctl.sock"};
}

// Only the GPU flag and the upstream vary. The other values are what the client reports when a
// configuration leaves them unset, so a changed default shows up as a mismatch here.
std::string config_line_with(const std::string& gpu, const std::string& upstream) {
  return "vorn-client config: native_udp_enabled=false, native_udp_game_realtime_enabled=false, "
         "game_realtime_udp_over_tunnel=false, game_services_direct_by_default=true, "
         "playlift_requires_explicit_opt_in=true, game_policy_version=playlift_reliable_udp_proxy_v22, "
         "native_udp_max_payload=1200, native_udp_oversized_policy=log, game_p2p_fallback_policy=balanced, "
         "game_p2p_no_reply_packets=3, game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, "
         "block_udp_443_quic=false, gpu_offload_experimental=" +
         gpu + ", tun_enabled=false, default_upstream=" + upstream;
}

// Reads the four start-up lines and returns the bound port.
unsigned short expect_startup(ChildProcess& p, const std::string& default_action, const std::string& gpu = "false") {
  EXPECT_EQ(p.out_line(), kBuildLine);
  // The upstream is fixed to `edge`, so the configuration must be built on `kUpstream` and leave
  // the default upstream at that id.
  EXPECT_EQ(p.out_line(), config_line_with(gpu, "edge"));
  auto listening = p.out_line();
  const std::string prefix = "vorn-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on 127.0.0.1:";
  // ADD_FAILURE records the failure without ending the test, and 0 is returned because there is no
  // port to parse. A caller that goes on to use the port has to check for 0 itself.
  if (!listening || listening->rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "listening line: " << listening.value_or("<none>");
    return 0;
  }
  EXPECT_EQ(p.out_line(), "vorn-client routing default action: " + default_action);
  return static_cast<unsigned short>(std::stoi(listening->substr(prefix.size())));
}

TEST(ClientProcess, DefaultPathIsReadRelativeToWorkingDirectory) {
  TempDir dir;
  dir.write("deploy/vorn-client.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kClient}, std::vector<std::string>{kClient, "--config"}}) {
    // One run has no arguments and the other has `--config` without a value. Both must find
    // deploy/vorn-client.toml below the working directory passed here.
    ChildProcess p(argv, dir.path(), own_endpoint(dir));
    expect_startup(p, "proxy(edge)");
  }
}

TEST(ClientProcess, AcceptedConnectionIsClosedAndClientKeepsServing) {
  TempDir dir;
  auto cfg = dir.write(
      "c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream + "[routing]\ndefault_action = { kind = \"direct\" }\n");
  ChildProcess p({kClient, "--config", cfg}, "", own_endpoint(dir));
  unsigned short port = expect_startup(p, "direct");
  ASSERT_NE(port, 0);
  asio::io_context io;
  // Repeating the connection shows that closing one does not stop the accept loop.
  for (int i = 0; i < 3; ++i) {
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    char byte;
    asio::error_code ec;
    // The test sends nothing, so this read waits until the client acts. A clean end and a reset
    // both count as closing; a received byte would leave `ec` clear and fail the check.
    asio::read(s, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  EXPECT_FALSE(p.wait_exit(std::chrono::milliseconds(200))) << "the client must keep running";
}

TEST(ClientProcess, RunningOutOfDescriptorsDoesNotEndTheClient) {
  TempDir dir;
  auto cfg = dir.write("c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream);
  // The lowest descriptor limit that still lets start-up bind the listener
  // leaves no descriptor for an accepted connection. Each worker thread's
  // reactor holds a few descriptors of its own from the start.
  const int most = 32 + 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int limit = 4; limit <= most; ++limit) {
    std::string nofile = "--nofile=" + std::to_string(limit);
    ChildProcess p({"/usr/bin/prlimit", nofile, "--", kClient, "--config", cfg}, "", own_endpoint(dir));
    std::optional<std::string> listening;
    for (int i = 0; i < 3; ++i) listening = p.out_line();
    if (!listening) continue;  // too few descriptors to start at all: the client exited
    auto colon = listening->rfind(':');
    ASSERT_NE(colon, std::string::npos) << *listening;
    auto port = static_cast<unsigned short>(std::stoi(listening->substr(colon + 1)));
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // The control endpoint may also have lost the race for a descriptor, and
    // the pool warm-up reports its failed dial.
    auto line = next_diagnostic(p);
    while (line && (line->rfind("control pipe: ", 0) == 0 || line->find(": pool warmup skipped ") != std::string::npos))
      line = next_diagnostic(p);
    EXPECT_EQ(line,
              "warn: accept on the local proxy port failed (Too many open files (os error 24)); retrying in 100 ms");
    EXPECT_FALSE(p.wait_exit(std::chrono::milliseconds(300))) << "the client must keep running";
    return;
  }
  FAIL() << "no descriptor limit let the client start";
}

TEST(ClientProcess, HelpPrintsUsageAndExitsWithoutStarting) {
  // A valid configuration in the working directory: a client that started
  // would print its build line and keep running.
  TempDir dir;
  dir.write("deploy/vorn-client.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kClient, "--help"}, std::vector<std::string>{kClient, "--config", "c.toml", "-h"}}) {
    ChildProcess p(argv, dir.path(), own_endpoint(dir));
    EXPECT_EQ(p.out_line(), "usage: vorn-client [--config PATH]") << argv.back();
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(10)), 0) << argv.back();
  }
}

// The threads of a running process.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

TEST(ClientProcess, WorkersFollowTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> allowed;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) allowed.push_back(i);
  if (allowed.size() < 2) GTEST_SKIP() << "one processor only";
  TempDir dir;
  auto cfg = dir.write("c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream);
  // Under `taskset -c A` and `taskset -c A,B` the client differs by exactly
  // one thread: one worker per processor of the mask (the blocking pool is
  // the same size in both); one per processor of the machine before.
  std::vector<std::size_t> threads;
  for (const std::string& mask : std::vector<std::string>{
           std::to_string(allowed[0]), std::to_string(allowed[0]) + "," + std::to_string(allowed[1])}) {
    ChildProcess p({"/usr/bin/taskset", "-c", mask, kClient, "--config", cfg}, "", own_endpoint(dir));
    expect_startup(p, "proxy(edge)");
    threads.push_back(thread_count(p.pid()));
  }
  EXPECT_EQ(threads[1], threads[0] + 1) << "threads under one processor: " << threads[0];
}

TEST(ClientProcess, MissingFilePrintsBuildLineThenErrorAndExits1) {
  TempDir dir;
  ChildProcess p({kClient, "--config", dir.path() + "/absent.toml"}, "", own_endpoint(dir));
  EXPECT_EQ(p.out_line(), kBuildLine);
  // Stdout ends after the build line: the file error comes before any configuration line is
  // printed.
  EXPECT_EQ(p.out_line(), std::nullopt);
  EXPECT_EQ(next_diagnostic(p), "Error: cannot open configuration file `" + dir.path() +
                                    "/absent.toml`: No such file or directory (os error 2)");
  EXPECT_EQ(p.wait_exit(), 1);
}

TEST(ClientProcess, ValidationErrorIsQuotedAndExits1) {
  TempDir dir;
  // Only the minimum is set, so 9 is compared with the client's default maximum. The test depends
  // on that default staying below 9.
  auto cfg = dir.write("c.toml", "pool_min_size = 9\n" + kUpstream);
  ChildProcess p({kClient, "--config", cfg}, "", own_endpoint(dir));
  EXPECT_EQ(p.out_line(), kBuildLine);
  // The inner quotes are part of the expected output; the missing-file error above is expected
  // without them.
  EXPECT_EQ(next_diagnostic(p), "Error: \"pool_min_size cannot exceed pool_max_size\"");
  EXPECT_EQ(p.wait_exit(), 1);
}

TEST(ClientProcess, TakenPortExits1) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. `holder` stays open until the test ends, so the
  // client finds that port taken.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = holder.local_endpoint().port();
  TempDir dir;
  auto cfg = dir.write("c.toml", "mixed_listen = \"127.0.0.1:" + std::to_string(port) + "\"\n" + kUpstream);
  ChildProcess p({kClient, "--config", cfg}, "", own_endpoint(dir));
  EXPECT_EQ(p.wait_exit(), 1);
  auto err = next_diagnostic(p);
  // Stops here if there was no diagnostic, as the next check dereferences it.
  ASSERT_TRUE(err);
  EXPECT_EQ(*err,
            "Error: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use (os error 98)");
}

TEST(ClientProcess, StartupWarningsGoToStderr) {
  TempDir dir;
  auto cfg = dir.write("c.toml", "mixed_listen = \"127.0.0.1:0\"\ngpu_offload_experimental = true\n" + kUpstream +
                                     "[tun]\nenabled = false\naddress = \"bogus\"\n");
  ChildProcess p({kClient, "--config", cfg}, "", own_endpoint(dir));
  expect_startup(p, "proxy(edge)", "true");
  // Read with `err_line`, not `next_diagnostic`, because the pinned line is itself under test. The
  // two checks in a row also show that the bogus tun address puts no warning ahead of the GPU one
  // while tun is disabled.
  EXPECT_EQ(p.err_line(), "upstream `edge` pinned to [127.0.0.1:9]");
  EXPECT_EQ(p.err_line(),
            "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and uses CPU "
            "crypto for latency/stability");
}

TEST(ClientProcess, SplitDnsListensBeforeTheProxyPortAndAnswers) {
  TempDir dir;
  auto cfg = dir.write("c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream +
                                     "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"edge\" }\n"
                                     "[[routing.rules]]\nmatch_domain_suffix = [\"blocked.example\"]\n"
                                     "action = { kind = \"block\" }\n"
                                     "[dns]\nlisten = \"127.0.0.1:0\"\nfake_ip_ttl_secs = 7\n");
  ChildProcess p({kClient, "--config", cfg}, "", own_endpoint(dir));
  // `expect_startup` does not fit here: with a `[dns]` listener, the resolver's line comes between
  // the configuration line and the proxy's listening line.
  EXPECT_EQ(p.out_line(), kBuildLine);
  EXPECT_EQ(p.out_line(), config_line_with("false", "edge"));
  auto dns_line = p.out_line();
  const std::string prefix = "vorn-dns: split-DNS resolver listening on 127.0.0.1:";
  ASSERT_TRUE(dns_line && dns_line->rfind(prefix, 0) == 0) << dns_line.value_or("<none>");
  std::string port = dns_line->substr(prefix.size());
  auto listening = p.out_line();
  ASSERT_TRUE(listening && listening->find("mixed inbound") != std::string::npos);

  // dig over UDP and TCP: a tunnelled name gets a fake address with the
  // configured TTL; a blocked one gets NXDOMAIN.
  for (const std::string transport : {"+notcp", "+tcp"}) {
    // One try with a two-second limit makes a missing answer fail instead of being covered by a
    // retry. `+noall` silences dig, then `+answer` and `+comments` bring back the records and the
    // status line checked below.
    ChildProcess dig({"/usr/bin/dig", "@127.0.0.1", "-p", port, transport, "+time=2", "+tries=1", "+noall", "+answer",
                      "+comments", "game.example", "A"});
    // Gathers dig's output until it ends, so the checks do not depend on which line holds the
    // status or the record.
    std::string out;
    while (auto line = dig.out_line()) out += *line + "\n";
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    // The 7 comes from `fake_ip_ttl_secs`. Only the start of the address is compared, so the test
    // does not depend on which fake address is handed out.
    EXPECT_NE(out.find("game.example.\t\t7\tIN\tA\t198.1"), std::string::npos) << out;

    // The name lies below `blocked.example`, so the suffix rule applies to it. No record is looked
    // for, only the status, hence no `+answer`.
    ChildProcess blocked({"/usr/bin/dig", "@127.0.0.1", "-p", port, transport, "+time=2", "+tries=1", "+noall",
                          "+comments", "ads.blocked.example", "A"});
    std::string blocked_out;
    while (auto line = blocked.out_line()) blocked_out += *line + "\n";
    EXPECT_NE(blocked_out.find("status: NXDOMAIN"), std::string::npos) << blocked_out;
  }
}

TEST(ClientProcess, UnparsableTunAddressWarnsAndStartupGoesOn) {
  TempDir dir;
  auto cfg =
      dir.write("c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream +
                              "[dns]\nlisten = \"127.0.0.1:53\"\n[tun]\nenabled = true\naddress = \"10.7.0.2\"\n");
  ChildProcess p({kClient, "--config", cfg}, "", own_endpoint(dir));
  EXPECT_EQ(next_diagnostic(p),
            "warn: [tun].address `10.7.0.2` could not be parsed for stale-route cleanup; leaving existing "
            "half-default routes untouched");
  // Stdout and stderr are separate streams, so this shows that start-up went on, not the order of
  // the two lines. Nothing later is read: whether port 53 can be bound or the tun opened does not
  // affect the result.
  EXPECT_EQ(p.out_line(), kBuildLine);
}

TEST(ClientProcess, UnparsableDnsListenIsFatalWithoutConfigPrefix) {
  TempDir dir;
  auto cfg = dir.write("c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream + "[dns]\nlisten = \"here\"\n");
  ChildProcess p({kClient, "--config", cfg}, "", own_endpoint(dir));
  // The whole line is compared, so any text added ahead of `dns.listen` would fail the test.
  EXPECT_EQ(next_diagnostic(p), "Error: \"dns.listen is not a valid socket address: invalid socket address syntax\"");
  EXPECT_EQ(p.wait_exit(), 1);
}

TEST(ClientProcess, RoutingDefaultActionErrorIsFatal) {
  TempDir dir;
  auto cfg = dir.write("c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream +
                                     "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"nope\" }\n");
  ChildProcess p({kClient, "--config", cfg}, "", own_endpoint(dir));
  // `kUpstream` defines only `edge`, so the default action names an upstream that does not exist.
  EXPECT_EQ(next_diagnostic(p), "Error: \"routing: unknown upstream `nope`\"");
  EXPECT_EQ(p.wait_exit(), 1);
}

}  // namespace
}  // namespace vorn::test
