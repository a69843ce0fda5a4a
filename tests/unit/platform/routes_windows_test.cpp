// The Windows route steps against a recording command runner that answers
// from a script: the exact commands, their order, and what each failure
// leaves behind. The system's runner is checked on harmless programs only
// (cmd.exe and this test itself); the route tools never run here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Asio first: it brings in winsock2.h before windows.h, as Windows needs.
#include "platform/windows/command_runner.hpp"
#include "platform/windows/route_commands.hpp"
#include "platform/windows/routes.hpp"

#include <shellapi.h>
#include <windows.h>

namespace vorn::platform::windows_routes {
namespace {

using namespace std::chrono_literals;

// ---- This test as the child of the system runner's tests -----------------

constexpr const char* kChildVariable = "VORN_ROUTES_TEST_CHILD";

std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Started with the variable set, this program prints the arguments Windows
// parsed from its command line (as hex of their UTF-8, one per line, so the
// code page cannot alter them), or which of the handle values in its
// arguments it holds, or sleeps, and ends before any test runs.
[[maybe_unused]] const bool kRunsAsChild = [] {
  char mode[16] = {};
  if (GetEnvironmentVariableA(kChildVariable, mode, sizeof mode) == 0) return false;
  if (std::string_view(mode) == "sleep") Sleep(60000);
  if (std::string_view(mode) == "handles") {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) {
      // An inherited handle keeps its value. (Wine's Winsock does not take
      // an inherited socket as one, so the handle itself is asked.)
      const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[i], nullptr, 16));
      DWORD flags = 0;
      const bool held = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
      std::printf("%s:%s\n", held ? "held" : "absent", narrow(argv[i]).c_str());
    }
    std::fflush(stdout);
    std::exit(0);
  }
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) {
    std::printf("arg:");
    for (const unsigned char c : narrow(argv[i])) std::printf("%02x", c);
    std::printf("\n");
  }
  std::fflush(stdout);
  std::exit(0);
}();

// ---- The recording runner ------------------------------------------------

struct Reply {
  int exit_code = 0;
  std::string output;
  std::optional<RouteError> error;  // it could not run
};

Reply exits(int code) { return Reply{code, "", std::nullopt}; }
Reply cannot_run(RouteErrorKind kind, std::string text) { return Reply{0, "", RouteError{kind, std::move(text)}}; }
Reply prints(std::string output) { return Reply{0, std::move(output), std::nullopt}; }

class ScriptedRunner final : public CommandRunner {
 public:
  // Every run of `line` gets `reply`.
  void on(const std::string& line, Reply reply) { replies_[line] = {std::move(reply)}; }
  // Successive runs of `line` get these in turn, the last one from then on.
  void on_each(const std::string& line, std::vector<Reply> replies) {
    replies_[line] = std::deque<Reply>(replies.begin(), replies.end());
  }
  // What a command without a reply of its own gets.
  Reply fallback;

  base::Result<CommandOutcome, RouteError> run(const Command& command) override {
    commands.push_back(command);
    Reply reply = fallback;
    if (auto it = replies_.find(command.line()); it != replies_.end()) {
      reply = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (reply.error) return base::fail(*reply.error);
    return CommandOutcome{reply.exit_code, reply.output};
  }
  void sleep(std::chrono::milliseconds duration) override { sleeps.push_back(duration); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Command& c : commands) out.push_back(c.line());
    return out;
  }

  std::vector<Command> commands;
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::map<std::string, std::deque<Reply>> replies_;
};

// ---- Fixtures ------------------------------------------------------------

// route PRINT -4 as Windows lays it out, with `adapter` as the first entry
// of the interface list.
std::string route_table(const std::string& adapter) {
  return "===========================================================================\r\n"
         "Interface List\r\n" +
         adapter +
         "\r\n"
         " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection (7) I219-V\r\n"
         "  1...........................Software Loopback Interface 1\r\n"
         "===========================================================================\r\n"
         "\r\n"
         "IPv4 Route Table\r\n"
         "===========================================================================\r\n"
         "Active Routes:\r\n"
         "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
         "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     25\r\n"
         "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
         "      192.168.1.0    255.255.255.0         On-link      192.168.1.20    281\r\n"
         "===========================================================================\r\n"
         "Persistent Routes:\r\n"
         "  None\r\n";
}

const std::string kAdapterLine = " 17...........................vorn";

RouteRequest request() {
  RouteRequest r;
  r.adapter_name = "vorn";
  r.tun_address = asio::ip::make_address_v4("10.7.0.2");
  r.tun_prefix_length = 24;
  r.gateway = asio::ip::make_address_v4("192.168.1.1");
  r.upstreams = {asio::ip::make_address("203.0.113.5"), asio::ip::make_address("2001:db8::5")};
  r.bypass_routes = {"192.168.0.0/16"};
  r.dns_servers = {asio::ip::make_address("10.7.0.1"), asio::ip::make_address("192.0.2.53")};
  return r;
}

// A runner that lists the adapter as interface 17.
ScriptedRunner runner_with_adapter(const std::string& adapter_line = kAdapterLine) {
  ScriptedRunner runner;
  runner.on("route.exe PRINT -4", prints(route_table(adapter_line)));
  return runner;
}

std::string category_script(const std::string& quoted_alias) {
  return "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceAlias " + quoted_alias +
         " -ErrorAction SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile -NetworkCategory Private "
         "-ErrorAction SilentlyContinue; break; }; Start-Sleep -Milliseconds 200; }";
}

const std::string kPrintTable = "route.exe PRINT -4";
const std::string kSetAddress = "netsh.exe interface ip set address name=\"vorn\" static 10.7.0.2 255.255.255.0";
const std::string kSetAddressBare = "netsh.exe interface ip set address name=vorn static 10.7.0.2 255.255.255.0";
const std::string kCategory = "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command " + category_script("'vorn'");
const std::string kUpstreamRoute = "route.exe add 203.0.113.5 mask 255.255.255.255 192.168.1.1 metric 1";
const std::string kBypassRoute = "route.exe add 192.168.0.0 mask 255.255.0.0 192.168.1.1 metric 1";
const std::string kPrimaryDns = "netsh.exe interface ip set dns name=\"vorn\" static 10.7.0.1";
const std::string kPrimaryDnsBare = "netsh.exe interface ip set dns name=vorn static 10.7.0.1";
const std::string kSecondaryDns = "netsh.exe interface ip add dns name=\"vorn\" 192.0.2.53 index=2";
const std::string kSecondaryDnsBare = "netsh.exe interface ip add dns name=vorn 192.0.2.53 index=2";
const std::string kLowerHalf =
    "netsh.exe interface ipv4 add route prefix=0.0.0.0/1 interface=17 nexthop=0.0.0.0 metric=1 store=active";
const std::string kUpperHalf =
    "netsh.exe interface ipv4 add route prefix=128.0.0.0/1 interface=17 nexthop=0.0.0.0 metric=1 store=active";
const std::string kBlackholeLower = "netsh.exe interface ipv6 add route ::/1 1 metric=1 store=active";
const std::string kBlackholeUpper = "netsh.exe interface ipv6 add route 8000::/1 1 metric=1 store=active";
const std::string kDeleteUpstream = "route.exe delete 203.0.113.5 mask 255.255.255.255 192.168.1.1";
const std::string kDeleteBypass = "route.exe delete 192.168.0.0 mask 255.255.0.0 192.168.1.1";

const std::vector<std::string> kHappyPath = {
    kPrintTable,   kSetAddress, kCategory,  kUpstreamRoute,  kBypassRoute,    kPrimaryDns,
    kSecondaryDns, kLowerHalf,  kUpperHalf, kBlackholeLower, kBlackholeUpper,
};

const std::vector<AppliedRoute> kHappyRoutes = {
    {"203.0.113.5/32", "192.168.1.1", std::nullopt},
    {"192.168.0.0/16", "192.168.1.1", std::nullopt},
    {"0.0.0.0/1", "0.0.0.0", "17"},
    {"128.0.0.0/1", "0.0.0.0", "17"},
};

// ---- Set-up ----------------------------------------------------------------

TEST(ApplyRoutes, RunsEveryStepInOrderWithExactArguments) {
  ScriptedRunner runner = runner_with_adapter();
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), runner);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;

  // Argument by argument: the name argument and the script are one each.
  const std::vector<Command> expected = {
      {"route.exe", {"PRINT", "-4"}},
      {"netsh.exe", {"interface", "ip", "set", "address", "name=\"vorn\"", "static", "10.7.0.2", "255.255.255.0"}},
      {"powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", category_script("'vorn'")}},
      {"route.exe", {"add", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"}},
      {"route.exe", {"add", "192.168.0.0", "mask", "255.255.0.0", "192.168.1.1", "metric", "1"}},
      {"netsh.exe", {"interface", "ip", "set", "dns", "name=\"vorn\"", "static", "10.7.0.1"}},
      {"netsh.exe", {"interface", "ip", "add", "dns", "name=\"vorn\"", "192.0.2.53", "index=2"}},
      {"netsh.exe",
       {"interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=17", "nexthop=0.0.0.0", "metric=1",
        "store=active"}},
      {"netsh.exe",
       {"interface", "ipv4", "add", "route", "prefix=128.0.0.0/1", "interface=17", "nexthop=0.0.0.0", "metric=1",
        "store=active"}},
      {"netsh.exe", {"interface", "ipv6", "add", "route", "::/1", "1", "metric=1", "store=active"}},
      {"netsh.exe", {"interface", "ipv6", "add", "route", "8000::/1", "1", "metric=1", "store=active"}},
  };
  EXPECT_EQ(runner.commands, expected);
  EXPECT_EQ(runner.lines(), kHappyPath);
  EXPECT_EQ(applied->routes, kHappyRoutes);
  EXPECT_TRUE(applied->ipv6_blackhole);
  EXPECT_EQ(diagnostics, "[routes] using Windows interface 17 alias `vorn`\n");
  EXPECT_TRUE(runner.sleeps.empty());
}

TEST(ApplyRoutes, EachFailingStepEndsSetUpLeavingWhatItShould) {
  const Reply refused = exits(1);
  const Reply unstartable = cannot_run(RouteErrorKind::Io, "io: Access is denied. (os error 5)");
  struct Case {
    const char* label;
    std::vector<std::string> failing;  // the first of them is where set-up stops or swerves
    Reply reply;
    const char* error;
    std::vector<std::string> then;  // every line run after the first failing one
  };
  const Case cases[] = {
      {"address, both name forms",
       {kSetAddress, kSetAddressBare},
       refused,
       "command failed (exit 1): netsh.exe interface ip set address name=\"vorn\" static 10.7.0.2 255.255.255.0",
       {kSetAddressBare}},
      {"address that cannot start",
       {kSetAddress, kSetAddressBare},
       unstartable,
       "io: Access is denied. (os error 5)",
       {kSetAddressBare}},
      // Nothing recorded yet is removed: the host routes added so far stay.
      {"upstream host route",
       {kUpstreamRoute},
       refused,
       "command failed (exit 1): route.exe add 203.0.113.5 mask 255.255.255.255 192.168.1.1 metric 1",
       {}},
      {"bypass route after the host route", {kBypassRoute}, unstartable, "io: Access is denied. (os error 5)", {}},
      // A DNS failure takes the recorded routes back out.
      {"primary DNS, both name forms",
       {kPrimaryDns, kPrimaryDnsBare},
       refused,
       "command failed (exit 1): netsh.exe interface ip set dns name=\"vorn\" static 10.7.0.1",
       {kPrimaryDnsBare, kDeleteUpstream, kDeleteBypass}},
      {"secondary DNS, both name forms",
       {kSecondaryDns, kSecondaryDnsBare},
       refused,
       "command failed (exit 1): netsh.exe interface ip add dns name=\"vorn\" 192.0.2.53 index=2",
       {kSecondaryDnsBare, kDeleteUpstream, kDeleteBypass}},
      // A half-default failure leaves what came before it in place.
      {"lower half default",
       {kLowerHalf},
       refused,
       "command failed (exit 1): netsh.exe interface ipv4 add route prefix=0.0.0.0/1 interface=17 nexthop=0.0.0.0 "
       "metric=1 store=active",
       {}},
      {"upper half default",
       {kUpperHalf},
       refused,
       "command failed (exit 1): netsh.exe interface ipv4 add route prefix=128.0.0.0/1 interface=17 nexthop=0.0.0.0 "
       "metric=1 store=active",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedRunner runner = runner_with_adapter();
    for (const std::string& line : c.failing) runner.on(line, c.reply);
    testing::internal::CaptureStderr();
    auto applied = apply_routes(request(), runner);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text, c.error);
    EXPECT_EQ(applied.error().kind, c.reply.error ? RouteErrorKind::Io : RouteErrorKind::CommandFailed);

    const auto stop = std::find(kHappyPath.begin(), kHappyPath.end(), c.failing.front());
    std::vector<std::string> expected(kHappyPath.begin(), stop + 1);
    expected.insert(expected.end(), c.then.begin(), c.then.end());
    EXPECT_EQ(runner.lines(), expected);
  }
}

TEST(ApplyRoutes, NetworkCategoryAndBlackholeNeverEndSetUp) {
  ScriptedRunner runner = runner_with_adapter();
  runner.on(kCategory, cannot_run(RouteErrorKind::ToolMissing, "powershell.exe not found in PATH"));
  runner.on(kBlackholeLower, cannot_run(RouteErrorKind::ToolMissing, "netsh.exe not found in PATH"));
  runner.on(kBlackholeUpper, exits(1));  // its exit code is not looked at
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), runner);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(runner.lines(), kHappyPath);
  EXPECT_EQ(applied->routes, kHappyRoutes);
  EXPECT_TRUE(applied->ipv6_blackhole);
  EXPECT_EQ(diagnostics,
            "[routes] using Windows interface 17 alias `vorn`\n"
            "[routes] IPv6 blackhole add ::/1 failed: netsh.exe not found in PATH\n");
}

TEST(ApplyRoutes, RefusesABadRequestBeforeRunningAnything) {
  struct Case {
    std::vector<std::string> bypass;
    bool dns;
    const char* error;
  };
  const Case cases[] = {
      {{"10.0.0.0"}, true, "CIDR `10.0.0.0` is missing `/prefix`"},
      // Checked up front: the good entry before it is not added either.
      {{"192.168.0.0/16", "10.0.0.0/33"}, true, "CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)"},
      {{"192.168.0.0/16"}, false, "TUN mode requires at least one DNS server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedRunner runner = runner_with_adapter();
    RouteRequest r = request();
    r.bypass_routes = c.bypass;
    if (!c.dns) r.dns_servers.clear();
    auto applied = apply_routes(r, runner);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, RouteErrorKind::Invalid);
    EXPECT_EQ(applied.error().text, c.error);
    EXPECT_TRUE(runner.commands.empty());
  }
}

TEST(ApplyRoutes, UsesWhatTheRequestAllows) {
  ScriptedRunner runner = runner_with_adapter();
  RouteRequest r = request();
  r.upstreams = {asio::ip::make_address("2001:db8::5")};  // no IPv6 host route
  r.bypass_routes = {"0.0.0.0/0"};
  r.dns_servers = {asio::ip::make_address("10.7.0.1"), asio::ip::make_address("192.0.2.53"),
                   asio::ip::make_address("198.51.100.53")};  // the third is not used
  testing::internal::CaptureStderr();
  auto applied = apply_routes(r, runner);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;
  const std::vector<std::string> expected = {
      kPrintTable,     kSetAddress,    kCategory,  "route.exe add 0.0.0.0 mask 0.0.0.0 192.168.1.1 metric 1",
      kPrimaryDns,     kSecondaryDns,  kLowerHalf, kUpperHalf,
      kBlackholeLower, kBlackholeUpper};
  EXPECT_EQ(runner.lines(), expected);
  ASSERT_FALSE(applied->routes.empty());
  EXPECT_EQ(applied->routes.front(), (AppliedRoute{"0.0.0.0/0", "192.168.1.1", std::nullopt}));

  // One server: no secondary.
  ScriptedRunner single = runner_with_adapter();
  r.dns_servers.resize(1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_routes(r, single));
  testing::internal::GetCapturedStderr();
  for (const std::string& line : single.lines()) EXPECT_EQ(line.find(" add dns "), std::string::npos) << line;
}

TEST(ApplyRoutes, AdapterNamesNetshAndPowerShellCannotTakeAsTheyAre) {
  struct Case {
    const char* label;
    std::string name;
    std::string adapter_line;
    std::vector<std::string> refused;             // the lines netsh refuses
    std::vector<std::vector<std::string>> named;  // the name-bearing argument lists, in order
    std::string script;
  };
  const std::string address_tail = "static 10.7.0.2 255.255.255.0";
  const Case cases[] = {
      {"a double quote: quoted form refused, the bare form without it used",
       "vo\"rn",
       " 17...........................vo\"rn",
       {"netsh.exe interface ip set address name=\"vo\"rn\" " + address_tail,
        "netsh.exe interface ip set dns name=\"vo\"rn\" static 10.7.0.1",
        "netsh.exe interface ip add dns name=\"vo\"rn\" 192.0.2.53 index=2"},
       {{"interface", "ip", "set", "address", "name=\"vo\"rn\"", "static", "10.7.0.2", "255.255.255.0"},
        {"interface", "ip", "set", "address", "name=vorn", "static", "10.7.0.2", "255.255.255.0"},
        {"interface", "ip", "set", "dns", "name=\"vo\"rn\"", "static", "10.7.0.1"},
        {"interface", "ip", "set", "dns", "name=vorn", "static", "10.7.0.1"},
        {"interface", "ip", "add", "dns", "name=\"vo\"rn\"", "192.0.2.53", "index=2"},
        {"interface", "ip", "add", "dns", "name=vorn", "192.0.2.53", "index=2"}},
       "'vo\"rn'"},
      {"a single quote: doubled for PowerShell",
       "o'vorn",
       " 17...........................o'vorn",
       {},
       {{"interface", "ip", "set", "address", "name=\"o'vorn\"", "static", "10.7.0.2", "255.255.255.0"},
        {"interface", "ip", "set", "dns", "name=\"o'vorn\"", "static", "10.7.0.1"},
        {"interface", "ip", "add", "dns", "name=\"o'vorn\"", "192.0.2.53", "index=2"}},
       "'o''vorn'"},
      // PowerShell also ends a single-quoted string at U+2019.
      {"a typographic single quote: doubled too",
       "o\u2019vorn",
       " 17...........................o\u2019vorn",
       {},
       {{"interface", "ip", "set", "address", "name=\"o\u2019vorn\"", "static", "10.7.0.2", "255.255.255.0"},
        {"interface", "ip", "set", "dns", "name=\"o\u2019vorn\"", "static", "10.7.0.1"},
        {"interface", "ip", "add", "dns", "name=\"o\u2019vorn\"", "192.0.2.53", "index=2"}},
       "'o\u2019\u2019vorn'"},
      {"blanks: still one argument",
       "vorn tunnel",
       " 17...00 15 5d 0a 0b 0c ......Vorn Tunnel",
       {},
       {{"interface", "ip", "set", "address", "name=\"vorn tunnel\"", "static", "10.7.0.2", "255.255.255.0"},
        {"interface", "ip", "set", "dns", "name=\"vorn tunnel\"", "static", "10.7.0.1"},
        {"interface", "ip", "add", "dns", "name=\"vorn tunnel\"", "192.0.2.53", "index=2"}},
       "'vorn tunnel'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedRunner runner = runner_with_adapter(c.adapter_line);
    for (const std::string& line : c.refused) runner.on(line, exits(1));
    RouteRequest r = request();
    r.adapter_name = c.name;
    testing::internal::CaptureStderr();
    auto applied = apply_routes(r, runner);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(applied) << applied.error().text;

    std::vector<std::vector<std::string>> named;
    std::vector<std::string> scripts;
    for (const Command& command : runner.commands) {
      if (command.program == "powershell.exe") scripts.push_back(command.arguments.back());
      const bool has_name = std::any_of(command.arguments.begin(), command.arguments.end(),
                                        [](const std::string& a) { return a.rfind("name=", 0) == 0; });
      if (has_name) named.push_back(command.arguments);
    }
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(scripts, std::vector<std::string>{category_script(c.script)});
  }
}

TEST(ApplyRoutes, WaitsForTheAdapterToBeListed) {
  const Reply without = prints(route_table(" 21...........................other"));
  const Reply with = prints(route_table(kAdapterLine));

  ScriptedRunner late;
  late.on_each(kPrintTable, {without, without, with});
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), late);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;
  const std::vector<std::string> lines = late.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kPrintTable), 3);
  EXPECT_EQ(late.sleeps, (std::vector<std::chrono::milliseconds>{200ms, 200ms}));

  ScriptedRunner never;
  never.on(kPrintTable, without);
  applied = apply_routes(request(), never);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, RouteErrorKind::AdapterMissing);
  EXPECT_EQ(applied.error().text, "io: TUN adapter `vorn` did not appear in the Windows interface list");
  EXPECT_EQ(never.lines(), std::vector<std::string>(75, kPrintTable));
  EXPECT_EQ(never.sleeps, std::vector<std::chrono::milliseconds>(74, 200ms));

  // Without route.exe there is nothing to wait for.
  ScriptedRunner missing;
  missing.on(kPrintTable, cannot_run(RouteErrorKind::ToolMissing, "route.exe not found in PATH"));
  applied = apply_routes(request(), missing);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "route.exe not found in PATH");
  EXPECT_EQ(missing.lines(), std::vector<std::string>{kPrintTable});
  EXPECT_TRUE(missing.sleeps.empty());
}

// ---- Removal -------------------------------------------------------------

TEST(RemoveRoutes, UndoesInRecordingOrderWhateverFails) {
  ScriptedRunner runner = runner_with_adapter();
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), runner);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;

  ScriptedRunner remover;
  remover.fallback = exits(1);
  remove_routes(*applied, remover);
  const std::vector<std::string> expected = {
      kDeleteUpstream,
      kDeleteBypass,
      "netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=17 nexthop=0.0.0.0 store=active",
      "netsh.exe interface ipv4 delete route prefix=128.0.0.0/1 interface=17 nexthop=0.0.0.0 store=active",
      "netsh.exe interface ipv6 delete route ::/1 1",
      "netsh.exe interface ipv6 delete route 8000::/1 1",
  };
  EXPECT_EQ(remover.lines(), expected);
  EXPECT_TRUE(applied->routes.empty());
  EXPECT_FALSE(applied->ipv6_blackhole);

  // Nothing is left to remove a second time.
  ScriptedRunner again;
  remove_routes(*applied, again);
  EXPECT_TRUE(again.commands.empty());
}

// ---- Gateway discovery ---------------------------------------------------

TEST(Gateway, FirstDefaultRouteThroughARealGateway) {
  const std::string header =
      "IPv4 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  struct Case {
    const char* label;
    std::string rows;
    const char* gateway;  // nullptr: none
  };
  const Case cases[] = {
      {"one default route", "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     25\r\n",
       "192.168.1.1"},
      {"the first one, whatever the metrics",
       "          0.0.0.0          0.0.0.0      10.0.0.1        10.0.0.20     50\r\n"
       "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     5\r\n",
       "10.0.0.1"},
      {"on-link, 0.0.0.0, loopback and bad gateways are passed over",
       "          0.0.0.0          0.0.0.0         On-link         10.7.0.2      1\r\n"
       "          0.0.0.0          0.0.0.0          0.0.0.0        10.7.0.2      1\r\n"
       "          0.0.0.0          0.0.0.0        127.0.0.1        127.0.0.1    331\r\n"
       "          0.0.0.0          0.0.0.0      192.168.1.300   192.168.1.20     25\r\n"
       "          0.0.0.0          0.0.0.0     192.168.001.1    192.168.1.20     25\r\n"
       "          0.0.0.0        128.0.0.0      192.168.7.1     192.168.7.20      1\r\n"
       "          0.0.0.0          0.0.0.0      172.16.0.1      172.16.0.20     25\r\n",
       "172.16.0.1"},
      {"none", "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedRunner runner;
    runner.on("route.exe PRINT 0.0.0.0", prints(header + c.rows));
    const auto gateway = discover_gateway(runner);
    EXPECT_EQ(runner.lines(), std::vector<std::string>{"route.exe PRINT 0.0.0.0"});
    if (c.gateway == nullptr) {
      EXPECT_FALSE(gateway);
    } else {
      ASSERT_TRUE(gateway);
      EXPECT_EQ(gateway->to_string(), c.gateway);
    }
  }
}

TEST(Gateway, NoneWhenRouteExeFails) {
  const std::string rows = "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     25\r\n";
  for (const Reply& reply :
       {Reply{1, rows, std::nullopt}, cannot_run(RouteErrorKind::ToolMissing, "route.exe not found in PATH")}) {
    ScriptedRunner runner;
    runner.on("route.exe PRINT 0.0.0.0", reply);
    EXPECT_FALSE(discover_gateway(runner));
  }
}

// ---- Reading route PRINT -------------------------------------------------

TEST(RoutePrint, FindsTheAdapterEntry) {
  struct Case {
    const char* label;
    std::string adapter_line;
    std::string name;
    std::optional<AdapterEntry> entry;
  };
  const Case cases[] = {
      {"no hardware address", " 17...........................vorn", "vorn", AdapterEntry{"17", "vorn"}},
      {"hardware address, then the alias", " 9...00 ff 3a 5c 1d 2e ......Vorn Tunnel", "vorn tunnel",
       AdapterEntry{"9", "vorn tunnel"}},
      {"name in another case", " 17...........................vorn", "VORN", AdapterEntry{"17", "vorn"}},
      {"no run of six dots", " 23...vorn  ", "vorn", AdapterEntry{"23", "vorn"}},
      {"nothing after the dots", " 31......", "31", AdapterEntry{"31", "31"}},
      // "Interface List" holds the name but lists no interface.
      {"a heading that holds the name", " 17...........................Interface One", "interface",
       AdapterEntry{"17", "interface one"}},
      {"absent", " 17...........................vorn", "wintun", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(find_adapter(route_table(c.adapter_line), c.name), c.entry);
  }
}

TEST(RoutePrint, ReadsTheIpv4RouteLines) {
  const std::string table =
      "Interface List\r\n"
      " 17...........................vorn\r\n"
      "IPv4 Route Table\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     25\r\n"
      "          0.0.0.0        128.0.0.0         ON-LINK         10.7.0.2      1\r\n"
      "        128.0.0.0        128.0.0.0         on-link         10.7.0.2      1\r\n"
      "        10.7.0.0    255.255.255.0         Onlink          10.7.0.2    281\r\n"
      "Persistent Routes:\r\n"
      "  Network Address          Netmask  Gateway Address  Metric\r\n"
      "         10.0.0.0        255.0.0.0      192.168.1.1       1\r\n";
  const auto a = [](const char* text) { return asio::ip::make_address_v4(text); };
  const std::vector<Ipv4RouteLine> expected = {
      {a("0.0.0.0"), a("0.0.0.0"), a("192.168.1.1"), a("192.168.1.20")},
      {a("0.0.0.0"), a("128.0.0.0"), std::nullopt, a("10.7.0.2")},
      {a("128.0.0.0"), a("128.0.0.0"), std::nullopt, a("10.7.0.2")},
  };
  EXPECT_EQ(parse_ipv4_route_lines(table), expected);
}

// ---- Stale routes --------------------------------------------------------

TEST(CleanStaleRoutes, RemovesOnlyTheHalfDefaultsOfTheTunAddress) {
  const std::string table =
      "IPv4 Route Table\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     25\r\n"
      "          0.0.0.0        128.0.0.0         On-link         10.7.0.2      1\r\n"
      "        128.0.0.0        128.0.0.0         On-link         10.7.0.2      1\r\n"
      "          0.0.0.0        128.0.0.0         ON-LINK         10.7.0.2      1\r\n"  // the same again
      "          0.0.0.0        128.0.0.0         On-link         10.8.0.2      1\r\n"  // another adapter
      "        128.0.0.0        128.0.0.0         10.9.0.1        10.9.0.2      1\r\n"  // another gateway
      "          0.0.0.0        128.0.0.0         10.7.0.2    192.168.1.20      5\r\n"  // through the TUN address
      "        128.0.0.0        128.0.0.0         10.7.0.1        10.7.0.2      5\r\n"  // on the TUN address
      "          0.0.0.0        255.0.0.0         On-link         10.7.0.2      1\r\n"  // not a half default
      "        10.7.0.0    255.255.255.0         On-link          10.7.0.2    281\r\n";
  ScriptedRunner runner;
  runner.on(kPrintTable, prints(table));
  runner.fallback = exits(1);  // every removal fails; each is still tried
  clean_stale_routes(asio::ip::make_address_v4("10.7.0.2"), "vorn tunnel", runner);

  const std::vector<Command> expected = {
      {"route.exe", {"PRINT", "-4"}},
      {"netsh.exe",
       {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=vorn tunnel", "nexthop=0.0.0.0",
        "store=active"}},
      {"route.exe", {"delete", "0.0.0.0", "mask", "128.0.0.0", "0.0.0.0"}},
      {"netsh.exe",
       {"interface", "ipv4", "delete", "route", "prefix=128.0.0.0/1", "interface=vorn tunnel", "nexthop=0.0.0.0",
        "store=active"}},
      {"route.exe", {"delete", "128.0.0.0", "mask", "128.0.0.0", "0.0.0.0"}},
      {"route.exe", {"delete", "0.0.0.0", "mask", "128.0.0.0", "10.7.0.2"}},
      {"route.exe", {"delete", "128.0.0.0", "mask", "128.0.0.0", "10.7.0.1"}},
  };
  EXPECT_EQ(runner.commands, expected);

  ScriptedRunner failing;
  failing.on(kPrintTable, Reply{1, table, std::nullopt});
  clean_stale_routes(asio::ip::make_address_v4("10.7.0.2"), "vorn", failing);
  EXPECT_EQ(failing.lines(), std::vector<std::string>{kPrintTable});
}

// ---- The system's runner, under Wine or Windows --------------------------

std::wstring environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// Sets a variable for the children started while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name), old_(environment(name)) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_.empty() ? nullptr : old_.c_str()); }

 private:
  const wchar_t* name_;
  std::wstring old_;
};

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(SystemRunner, CapturesExitCodeAndOutput) {
  SystemCommandRunner runner;
  auto exited = runner.run(Command{"cmd.exe", {"/c", "exit", "3"}});
  ASSERT_TRUE(exited) << exited.error().text;
  EXPECT_EQ(exited->exit_code, 3);

  auto checked = run_checked(runner, Command{"cmd.exe", {"/c", "exit", "3"}});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, RouteErrorKind::CommandFailed);
  EXPECT_EQ(checked.error().text, "command failed (exit 3): cmd.exe /c exit 3");

  // Standard output and standard error both land in the output.
  auto printed = runner.run(Command{"cmd.exe", {"/c", "echo", "routes-out&", "echo", "routes-err", "1>&2"}});
  ASSERT_TRUE(printed) << printed.error().text;
  EXPECT_EQ(printed->exit_code, 0);
  EXPECT_NE(printed->output.find("routes-out"), std::string::npos) << printed->output;
  EXPECT_NE(printed->output.find("routes-err"), std::string::npos) << printed->output;
}

TEST(SystemRunner, AToolOutsidePathIsMissing) {
  SystemCommandRunner runner;
  auto missing = runner.run(Command{"vorn-no-such-tool.exe", {"PRINT"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RouteErrorKind::ToolMissing);
  EXPECT_EQ(missing.error().text, "vorn-no-such-tool.exe not found in PATH");
}

TEST(SystemRunner, EachArgumentArrivesAsOneArgvElement) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring directory(self, n);
  const std::wstring file = directory.substr(directory.find_last_of(L"\\/") + 1);
  directory.resize(directory.find_last_of(L"\\/"));
  // Found through PATH, as the tools are.
  ScopedVariable path(L"PATH", directory + L";" + environment(L"PATH"));
  ScopedVariable child(L"VORN_ROUTES_TEST_CHILD", L"argv");

  const std::vector<std::string> arguments = {
      "name=\"vorn\"",    "name=\"vorn tunnel\"",
      "name=vorn tunnel", "",
      "C:\\dir\\",        "a\\\\\"b",
      "tab\there",        "\\\"",
      "\u00fcber",        category_script("'o''vorn'"),
  };
  SystemCommandRunner runner;
  auto ran = runner.run(Command{narrow(file.c_str()), arguments});
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->exit_code, 0);
  std::vector<std::string> received;
  std::string_view output = ran->output;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("arg:", 0) == 0) received.push_back(unhex(line.substr(4)));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  EXPECT_EQ(received, arguments) << windows_command_line(Command{"x", arguments});
}

// Sockets of the client, inheritable as Asio leaves them: the tool gets
// none of them, only its own pipe.
TEST(SystemRunner, AToolInheritsOnlyItsOwnPipe) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring directory(self, n);
  const std::wstring file = directory.substr(directory.find_last_of(L"\\/") + 1);
  directory.resize(directory.find_last_of(L"\\/"));
  ScopedVariable path(L"PATH", directory + L";" + environment(L"PATH"));
  ScopedVariable child(L"VORN_ROUTES_TEST_CHILD", L"handles");

  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  // The sockets' values lie above any a freshly started program holds of
  // its own, so a value the tool holds can only be an inherited one.
  std::vector<HANDLE> filler;
  for (int i = 0; i < 512; ++i) filler.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<SOCKET> sockets;
  std::vector<std::string> values;
  for (int i = 0; i < 4; ++i) {
    const SOCKET s = WSASocketW(AF_INET, i % 2 ? SOCK_DGRAM : SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    ASSERT_TRUE(flags & HANDLE_FLAG_INHERIT) << "the check needs inheritable sockets";
    sockets.push_back(s);
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(s));
    values.emplace_back(text);
  }
  SystemCommandRunner runner;
  auto ran = runner.run(Command{narrow(file.c_str()), values});
  for (const SOCKET s : sockets) closesocket(s);
  for (const HANDLE h : filler) CloseHandle(h);
  WSACleanup();
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->exit_code, 0);
  // What the tool printed came through its pipe; the sockets it never had.
  for (const std::string& value : values) {
    EXPECT_NE(ran->output.find("absent:" + value), std::string::npos) << ran->output;
  }
  EXPECT_EQ(ran->output.find("held:"), std::string::npos) << ran->output;
}

TEST(SystemRunner, EndsAToolThatOutlivesItsTimeLimit) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring directory(self, n);
  const std::wstring file = directory.substr(directory.find_last_of(L"\\/") + 1);
  directory.resize(directory.find_last_of(L"\\/"));
  ScopedVariable path(L"PATH", directory + L";" + environment(L"PATH"));
  ScopedVariable child(L"VORN_ROUTES_TEST_CHILD", L"sleep");

  SystemCommandRunner runner(std::chrono::milliseconds(300));
  auto ran = runner.run(Command{narrow(file.c_str()), {}});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, RouteErrorKind::Io);
  EXPECT_EQ(ran.error().text.rfind("io: ", 0), 0u) << ran.error().text;
  EXPECT_NE(ran.error().text.find("(os error 258)"), std::string::npos) << ran.error().text;
}

TEST(SystemRunner, QuotesForTheWindowsParser) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"PRINT", "PRINT"},
      {"", "\"\""},
      {"name=\"vorn\"", "name=\\\"vorn\\\""},
      {"name=\"vorn tunnel\"", "\"name=\\\"vorn tunnel\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;
}

}  // namespace
}  // namespace vorn::platform::windows_routes
