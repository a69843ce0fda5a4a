// The Windows route steps against a recording IP Helper and a recording
// command runner for the fallbacks: the exact rows and calls, their order,
// and what each failure leaves behind. The system's runner is checked on
// harmless programs only (cmd.exe and this test itself); no route is
// changed here.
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
#include "platform/windows/elevation.hpp"
#include "platform/windows/routes.hpp"

#include <shellapi.h>
#include <windows.h>

namespace vorn::platform::windows_routes {
namespace {

using namespace std::chrono_literals;

// ---- This test as the child of the system runner's tests -----------------

constexpr const char* kChildVariable = "VORN_ROUTES_TEST_CHILD";

// Converts UTF-16 to UTF-8 in two calls, the first one only measuring. The length -1 makes the
// count include the terminator, so "vorn" gives n = 5 and a string of 4. A failed conversion gives
// 0 and ends as an empty string, like an empty text, for which n is 1.
std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  // The call may write n bytes while the string holds n - 1; the last one is the terminator, which
  // lands on the string's own null.
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Started with the variable set, this program prints the arguments Windows
// parsed from its command line (as hex of their UTF-8, one per line, so the
// code page cannot alter them), or which of the handle values in its
// arguments it holds, or sleeps, and ends before any test runs.
[[maybe_unused]] const bool kRunsAsChild = [] {
  char mode[16] = {};
  // Zero means that the variable is not set, which is the ordinary test run: initialization goes
  // on and GoogleTest starts as usual.
  if (GetEnvironmentVariableA(kChildVariable, mode, sizeof mode) == 0) return false;
  // Far longer than the 300 ms the time limit test allows, so the parent has to end this process
  // for that test to finish soon.
  if (std::string_view(mode) == "sleep") Sleep(60000);
  if (std::string_view(mode) == "handles") {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) {
      // An inherited handle keeps its value. (Wine's Winsock does not take
      // an inherited socket as one, so the handle itself is asked.)
      const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[i], nullptr, 16));
      DWORD flags = 0;
      // The call fails for a value that is no open handle in this process, so success means the
      // handle table holds it. It says nothing about who opened the handle, which is why the
      // parent picks values a new process is unlikely to reach itself.
      const bool held = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
      // The argument is echoed exactly as received, because the parent searches the output for
      // "absent:" followed by the same text.
      std::printf("%s:%s\n", held ? "held" : "absent", narrow(argv[i]).c_str());
    }
    std::fflush(stdout);
    // Exits during static initialization, before main, so the child neither runs tests nor mixes
    // GoogleTest's report into the output its parent reads.
    std::exit(0);
  }
  // Reached with any mode other than "handles"; the parent sets "argv" for this purpose.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // Starts at 1 because element 0 is the program's name, which the parent does not list among the
  // arguments it expects back.
  for (int i = 1; i < argc; ++i) {
    std::printf("arg:");
    // The bytes are taken as unsigned: a plain char above 0x7f may be negative and would widen to
    // eight hex digits. An argument of U+00FC prints as "c3bc", two digits for each byte, which
    // unhex() relies on.
    for (const unsigned char c : narrow(argv[i])) std::printf("%02x", c);
    std::printf("\n");
  }
  std::fflush(stdout);
  std::exit(0);
}();

// ---- The recording runner ------------------------------------------------

struct Reply {
  // Exit code and output count only while error is empty. A program that ran and returned 1 is
  // still an outcome, not an error; turning it into a failure is left to the caller, as
  // run_checked() does.
  int exit_code = 0;
  std::string output;
  std::optional<RouteError> error;  // it could not run
};

Reply exits(int code) { return Reply{code, "", std::nullopt}; }
Reply cannot_run(RouteErrorKind kind, std::string text) { return Reply{0, "", RouteError{kind, std::move(text)}}; }

// Stands in for the process launcher: it starts nothing, keeps each command in order and answers
// from a table keyed by the command's whole line. A line that differs by one blank therefore
// misses its reply and gets the fallback.
class ScriptedRunner final : public CommandRunner {
 public:
  // Every run of `line` gets `reply`.
  void on(const std::string& line, Reply reply) { replies_[line] = {std::move(reply)}; }
  // Successive runs of `line` get these in turn, the last one from then on.
  void on_each(const std::string& line, std::vector<Reply> replies) {
    // The list must hold at least one reply, because run() takes the front of the queue without
    // checking for an empty one.
    replies_[line] = std::deque<Reply>(replies.begin(), replies.end());
  }
  // What a command without a reply of its own gets.
  Reply fallback;

  base::Result<CommandOutcome, RouteError> run(const Command& command) override {
    commands.push_back(command);
    // The fallback is exit code 0 with no output unless a test changes it, so a command nobody
    // scripted succeeds.
    Reply reply = fallback;
    if (auto it = replies_.find(command.line()); it != replies_.end()) {
      reply = it->second.front();
      // The last reply is never popped. With two replies the first run takes the first, and the
      // second and later runs get the second.
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (reply.error) return base::fail(*reply.error);
    return CommandOutcome{reply.exit_code, reply.output};
  }
  // Records the pause instead of waiting, so that retry loops finish at once and their pauses can
  // be compared.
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

// ---- The recording IP Helper ---------------------------------------------

std::string ip_text(const SOCKADDR_INET& a) {
  // The IPv6 size is large enough for both families. inet_ntop() writes the shortened form, and so
  // the expected lines spell the unspecified address as "::".
  char text[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET) inet_ntop(AF_INET, &a.Ipv4.sin_addr, text, sizeof text);
  else if (a.si_family == AF_INET6) inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, text, sizeof text);
  else return "unset";
  return text;
}

// Hex without leading zeros: 0x0053000000030000 becomes "53000000030000". The expected lines below
// are written in that form.
std::string luid_text(const NET_LUID& luid) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(luid.Value));
  return text;
}

// A route row in one line: every field the client sets.
std::string row_text(const MIB_IPFORWARD_ROW2& row) {
  // The LUID wins when it is set, and the index is shown only for a row with a LUID of zero. The
  // blackhole rows are of that kind and read "index 1".
  std::string where = row.InterfaceLuid.Value != 0 ? "luid " + luid_text(row.InterfaceLuid)
                                                   : "index " + std::to_string(row.InterfaceIndex);
  // The prefix length is an 8-bit type; to_string() promotes it to a number, where a stream would
  // print it as a character.
  return ip_text(row.DestinationPrefix.Prefix) + "/" + std::to_string(row.DestinationPrefix.PrefixLength) + " via " +
         ip_text(row.NextHop) + " " + where + " metric " + std::to_string(row.Metric) + " protocol " +
         std::to_string(static_cast<int>(row.Protocol));
}

// The family is set through the IPv4 member, but it shares its storage with si_family, which is
// what ip_text() looks at. The text must be a full dotted quad, since the result of the conversion
// is not checked.
SOCKADDR_INET v4(const char* text) {
  SOCKADDR_INET a{};
  a.Ipv4.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.Ipv4.sin_addr);
  return a;
}

NET_LUID luid_of(std::uint64_t value) {
  NET_LUID luid{};
  luid.Value = value;
  return luid;
}

// The adapter as the driver reports it: its LUID, index 17, and the alias
// Windows gives it; its description ("VeilNet Tunnel") is never asked for.
constexpr std::uint64_t kAdapterLuid = 0x0053000000030000;   // IF_TYPE_PROP_VIRTUAL, net index 3
constexpr std::uint64_t kPhysicalLuid = 0x0006000000010000;  // Ethernet
// An arbitrary but fixed identity: luid_to_guid() hands it out, and the DNS and category calls
// compare what they get with it, which proves that the client passed it on unchanged.
const GUID kAdapterGuid = {0x34718935, 0x265a, 0x57d6, {0xa3, 0xf6, 0x39, 0xb2, 0x7d, 0x96, 0x15, 0x0c}};

// Answers every call as a Windows machine with the adapter (interface 17)
// and an Ethernet card (interface 12) would, unless told otherwise; records
// each call as a line and each route row as given.
class RecordingOperations final : public RouteOperations {
 public:
  // The call whose line starts with `call` answers `error`.
  void fail(const std::string& call, DWORD error) { failures_[call] = error; }
  // The first `n` index lookups answer ERROR_FILE_NOT_FOUND.
  int unknown_for = 0;
  // Serves both directions, as the answer for a LUID and as the name alias_to_luid() compares
  // with.
  std::wstring alias = L"vorn";
  // Handed to routes() as it stands, whichever family is asked for. Creating or deleting a route
  // does not alter it.
  std::vector<MIB_IPFORWARD_ROW2> table;
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  // A LUID that is not in this map answers ERROR_NOT_FOUND, so a test that brings in another
  // interface adds its metric here.
  std::map<std::uint64_t, ULONG> interface_metrics = {{kPhysicalLuid, 25}, {kAdapterLuid, 5}};

  // A scripted failure comes first, then the countdown of unknown lookups, then the comparison
  // with the one LUID that has an index. The call is recorded in each case, so repeated lookups
  // show up in the list.
  DWORD luid_to_index(const NET_LUID& luid, NET_IFINDEX& index) override {
    if (DWORD e = call("index " + luid_text(luid))) return e;
    if (unknown_for > 0) {
      --unknown_for;
      return ERROR_FILE_NOT_FOUND;
    }
    if (luid.Value != kAdapterLuid) return ERROR_FILE_NOT_FOUND;
    index = 17;
    return NO_ERROR;
  }
  DWORD luid_to_alias(const NET_LUID& luid, std::wstring& out) override {
    if (DWORD e = call("alias " + luid_text(luid))) return e;
    out = alias;
    return NO_ERROR;
  }
  DWORD luid_to_guid(const NET_LUID& luid, GUID& guid) override {
    if (DWORD e = call("guid " + luid_text(luid))) return e;
    guid = kAdapterGuid;
    return NO_ERROR;
  }
  // Windows compares aliases whole, ignoring case.
  DWORD alias_to_luid(const std::wstring& name, NET_LUID& luid) override {
    // narrow() makes the recorded line UTF-8, so that aliases can be compared as ordinary strings
    // in the expected calls.
    if (DWORD e = call("luid of " + narrow(name.c_str()))) return e;
    if (_wcsicmp(name.c_str(), alias.c_str()) != 0) return ERROR_FILE_NOT_FOUND;
    luid.Value = kAdapterLuid;
    return NO_ERROR;
  }
  DWORD add_address(const MIB_UNICASTIPADDRESS_ROW& row) override {
    // The row is kept besides its line because the line leaves out fields such as DadState, which
    // the set-up test checks.
    address_rows.push_back(row);
    return call("address " + ip_text(row.Address) + "/" + std::to_string(row.OnLinkPrefixLength) + " luid " +
                luid_text(row.InterfaceLuid));
  }
  DWORD ipv4_addresses(std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) override {
    // The rows are filled in even if the call then fails, so a caller that ignores the error would
    // be caught using them.
    rows = addresses;
    return call("addresses");
  }
  DWORD set_ipv4_mtu(const NET_LUID& luid, ULONG mtu) override {
    return call("mtu " + std::to_string(mtu) + " luid " + luid_text(luid));
  }
  DWORD ipv4_interface_metric(const NET_LUID& luid, ULONG& metric) override {
    // Not recorded in calls: the gateway test expects the table read alone there, however many
    // metrics are looked up.
    auto it = interface_metrics.find(luid.Value);
    if (it == interface_metrics.end()) return ERROR_NOT_FOUND;
    metric = it->second;
    return NO_ERROR;
  }
  DWORD create_route(const MIB_IPFORWARD_ROW2& row) override {
    created.push_back(row);
    // Looks at the journal before the call is answered, which is the moment the route would enter
    // the system. Rows are compared by their journal lines, as the structure has no equality of
    // its own and the lines cover what a later removal needs.
    if (watched != nullptr) {
      const auto listed = watched->rows();
      listed_first.push_back(std::any_of(listed.begin(), listed.end(), [&](const MIB_IPFORWARD_ROW2& r) {
        return RouteJournal::line(r) == RouteJournal::line(row);
      }));
    }
    return call("route+ " + row_text(row));
  }
  DWORD delete_route(const MIB_IPFORWARD_ROW2& row) override { return call("route- " + row_text(row)); }
  DWORD routes(ADDRESS_FAMILY family, std::vector<MIB_IPFORWARD_ROW2>& rows) override {
    // Filled in before a scripted failure is returned, as in ipv4_addresses(); the failing gateway
    // test depends on it, with a usable default route behind an error.
    rows = table;
    return call("routes " + std::to_string(family));
  }
  DWORD best_interface(const SOCKADDR_INET& destination, NET_LUID& luid) override {
    // Answers with the Ethernet card for any destination. Routes through the gateway therefore
    // carry kPhysicalLuid in the expected lines, and those of the tunnel carry the adapter's.
    luid.Value = kPhysicalLuid;
    return call("best " + ip_text(destination));
  }
  DWORD set_dns_servers(const GUID& guid, const std::wstring& servers) override {
    // The GUID is reduced to "adapter" or "other", so a line shows at once whether the right
    // interface was addressed.
    return call(std::string("dns ") + (IsEqualGUID(guid, kAdapterGuid) ? "adapter " : "other ") +
                narrow(servers.c_str()));
  }
  DWORD set_private_category(const GUID& guid) override {
    return call(std::string("private ") + (IsEqualGUID(guid, kAdapterGuid) ? "adapter" : "other"));
  }
  void sleep(std::chrono::milliseconds duration) override { sleeps.push_back(duration); }

  // Whether `watched` listed each created row before it was created.
  const RouteJournal* watched = nullptr;
  // Gets one entry for each create_route() call made while a journal is watched, and none
  // otherwise.
  std::vector<bool> listed_first;

  std::vector<std::string> calls;
  std::vector<MIB_IPFORWARD_ROW2> created;
  std::vector<MIB_UNICASTIPADDRESS_ROW> address_rows;
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  // Records first and judges afterwards, so a failing call is in the list too. A failure key
  // matches from the start of a line: "route-" fails every removal, a whole route line fails just
  // that route, and "address" also matches the "addresses" call.
  DWORD call(std::string line) {
    calls.push_back(line);
    for (const auto& [prefix, error] : failures_) {
      // rfind() with position 0 can match only at the start of the line. If several keys match,
      // the first in the map's sorted order decides.
      if (line.rfind(prefix, 0) == 0) return error;
    }
    return NO_ERROR;
  }
  std::map<std::string, DWORD> failures_;
};

// ---- Fixtures ------------------------------------------------------------

RouteRequest request() {
  // The expected lists below are worked out from these values, so a change here needs the same
  // change there. Of the two upstreams only the IPv4 one appears among the expected routes.
  RouteRequest r;
  r.adapter_name = "vorn";
  r.adapter_luid = kAdapterLuid;
  r.mtu = 1400;
  r.tun_address = asio::ip::make_address_v4("10.7.0.2");
  r.tun_prefix_length = 24;
  r.gateway = asio::ip::make_address_v4("192.168.1.1");
  r.upstreams = {asio::ip::make_address("203.0.113.5"), asio::ip::make_address("2001:db8::5")};
  r.bypass_routes = {"192.168.0.0/16"};
  r.dns_servers = {asio::ip::make_address("10.7.0.1"), asio::ip::make_address("192.0.2.53")};
  return r;
}

// The first five characters, "luid ", are cut off with substr(5) where kHappyPath needs the bare
// number.
const std::string kAdapter = "luid 53000000030000";
const std::string kPhysical = "luid 6000000010000";
// A /32 covers the one upstream address and goes out through the physical gateway. Protocol 3 is
// the number of RouteProtocolNetMgmt, which the first set-up test checks by name.
const std::string kUpstreamRoute = "route+ 203.0.113.5/32 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3";
const std::string kBypassRoute = "route+ 192.168.0.0/16 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3";
const std::string kLowerHalf = "route+ 0.0.0.0/1 via 0.0.0.0 " + kAdapter + " metric 1 protocol 3";
const std::string kUpperHalf = "route+ 128.0.0.0/1 via 0.0.0.0 " + kAdapter + " metric 1 protocol 3";
// The same split for IPv6: ::/1 and 8000::/1 together cover every address. They point to interface
// 1 by its index, with no LUID set.
const std::string kBlackholeLower = "route+ ::/1 via :: index 1 metric 1 protocol 3";
const std::string kBlackholeUpper = "route+ 8000::/1 via :: index 1 metric 1 protocol 3";
const std::string kDns = "dns adapter 10.7.0.1,192.0.2.53";

// The order matters. The host and bypass routes come before the half defaults; the other way
// round, traffic to the upstream would for a moment be drawn into the tunnel it carries. DNS comes
// before the half defaults as well, so a failure there has only the two gateway routes to take
// back.
const std::vector<std::string> kHappyPath = {
    "index " + kAdapter.substr(5),
    "alias " + kAdapter.substr(5),
    "guid " + kAdapter.substr(5),
    "address 10.7.0.2/24 " + kAdapter,
    "mtu 1400 " + kAdapter,
    "private adapter",
    "best 192.168.1.1",
    kUpstreamRoute,
    kBypassRoute,
    kDns,
    kLowerHalf,
    kUpperHalf,
    kBlackholeLower,
    kBlackholeUpper,
};

// What apply_routes() reports for later removal. Routes through the gateway have no interface
// index, while those of the adapter carry "17". The two IPv6 routes are not listed, as the
// ipv6_blackhole flag stands for them.
const std::vector<AppliedRoute> kHappyRoutes = {
    {"203.0.113.5/32", "192.168.1.1", std::nullopt, kPhysicalLuid},
    {"192.168.0.0/16", "192.168.1.1", std::nullopt, kPhysicalLuid},
    {"0.0.0.0/1", "0.0.0.0", "17", kAdapterLuid},
    {"128.0.0.0/1", "0.0.0.0", "17", kAdapterLuid},
};

// Asks the system for the message at run time, because Windows words its errors in the language it
// is set to; fixed English text would fail elsewhere.
std::string os_text(DWORD error) {
  return asio::error_code(static_cast<int>(error), asio::system_category()).message();
}

// ---- Set-up ----------------------------------------------------------------

TEST(ApplyRoutes, MakesEveryChangeInOrderOnTheAdaptersLuid) {
  RecordingOperations ops;
  ScriptedRunner runner;
  // GoogleTest allows one capture of standard error at a time, so each one has to be ended before
  // the next begins. The result is asserted after the capture for the same reason: a failed
  // assertion returns at once and would leave it open.
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), ops, runner);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(ops.calls, kHappyPath);
  EXPECT_EQ(applied->routes, kHappyRoutes);
  EXPECT_TRUE(applied->ipv6_blackhole);
  EXPECT_EQ(diagnostics, "[routes] using Windows interface 17 alias `vorn`\n");
  EXPECT_TRUE(runner.commands.empty()) << "no tool runs where the system has the call";
  EXPECT_TRUE(ops.sleeps.empty());

  // The rows field by field, as IP Helper receives them.
  ASSERT_EQ(ops.created.size(), 6u);
  // Rows are kept in the order of creation: 0 is the upstream, 1 the bypass, 2 and 3 the half
  // defaults, 4 and 5 the blackhole.
  const MIB_IPFORWARD_ROW2& lower = ops.created[2];
  EXPECT_EQ(lower.InterfaceLuid.Value, kAdapterLuid);
  EXPECT_EQ(lower.DestinationPrefix.Prefix.si_family, AF_INET);
  EXPECT_EQ(lower.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr, 0u);
  EXPECT_EQ(lower.DestinationPrefix.PrefixLength, 1);
  EXPECT_EQ(lower.NextHop.si_family, AF_INET);
  EXPECT_EQ(lower.NextHop.Ipv4.sin_addr.s_addr, 0u);
  EXPECT_EQ(lower.Metric, 1u);
  EXPECT_EQ(lower.Protocol, RouteProtocolNetMgmt);
  // All ones stands for an unlimited lifetime in IP Helper; a row that was merely zeroed would
  // carry a lifetime of 0.
  EXPECT_EQ(lower.ValidLifetime, 0xffffffffu);
  const MIB_IPFORWARD_ROW2& upstream = ops.created[0];
  EXPECT_EQ(upstream.InterfaceLuid.Value, kPhysicalLuid);
  // Both sides are in network byte order, since v4() converts the text just as an address in a row
  // is stored.
  EXPECT_EQ(upstream.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr, v4("203.0.113.5").Ipv4.sin_addr.s_addr);
  EXPECT_EQ(upstream.DestinationPrefix.PrefixLength, 32);
  EXPECT_EQ(upstream.NextHop.Ipv4.sin_addr.s_addr, v4("192.168.1.1").Ipv4.sin_addr.s_addr);
  const MIB_IPFORWARD_ROW2& blackhole = ops.created[5];
  // IP Helper uses the index only if the LUID is zero, so both fields are checked.
  EXPECT_EQ(blackhole.InterfaceLuid.Value, 0u);
  EXPECT_EQ(blackhole.InterfaceIndex, 1u);
  EXPECT_EQ(blackhole.DestinationPrefix.Prefix.si_family, AF_INET6);
  // 8000::/1 has just its top bit set, which makes the first byte 0x80.
  EXPECT_EQ(blackhole.DestinationPrefix.Prefix.Ipv6.sin6_addr.s6_addr[0], 0x80);
  EXPECT_EQ(blackhole.DestinationPrefix.PrefixLength, 1);
  ASSERT_EQ(ops.address_rows.size(), 1u);
  // The preferred state makes the address usable at once, without waiting for duplicate address
  // detection.
  EXPECT_EQ(ops.address_rows[0].DadState, IpDadStatePreferred);
  EXPECT_EQ(ops.address_rows[0].InterfaceLuid.Value, kAdapterLuid);
}

// The adapter is the one the driver made, whatever it is called and
// whatever other adapters' names contain: no name is looked up at all.
// Only without a LUID is the alias asked for, whole.
TEST(ApplyRoutes, TakesTheAdapterByItsLuidNeverByAPartOfAName) {
  RecordingOperations ops;
  ops.alias = L"VeilNet";  // Windows lists its description, "VeilNet Tunnel", elsewhere
  ScriptedRunner runner;
  RouteRequest r = request();
  r.adapter_name = "lo";  // a part of "Software Loopback Interface 1"
  testing::internal::CaptureStderr();
  auto applied = apply_routes(r, ops, runner);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[routes] using Windows interface 17 alias `VeilNet`\n");
  ASSERT_TRUE(applied) << applied.error().text;
  // Each call the client made is checked, since one lookup by name anywhere in the set-up would be
  // enough to pick the wrong adapter.
  for (const std::string& call : ops.calls) EXPECT_EQ(call.rfind("luid of", 0), std::string::npos) << call;

  RecordingOperations by_name;
  by_name.alias = L"VeilNet";
  // A LUID of 0 means that none was given, which switches the client to the alias. The lower case
  // name must still match "VeilNet".
  r.adapter_luid = 0;
  r.adapter_name = "veilnet";
  testing::internal::CaptureStderr();
  applied = apply_routes(r, by_name, runner);
  // The text is dropped here, but the call is needed to end the capture.
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(by_name.calls.front(), "luid of veilnet");

  RecordingOperations part;
  part.alias = L"VeilNet";
  r.adapter_name = "Veil";
  applied = apply_routes(r, part, runner);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, RouteErrorKind::AdapterMissing);
  EXPECT_EQ(applied.error().text, "io: TUN adapter `Veil` did not appear in the Windows interface list");
  // The adapter is given 74 pauses of 200 ms, 14.8 s in all, before the client gives up. The
  // recorder only notes the pauses, so the test does not take that long.
  EXPECT_EQ(part.sleeps, std::vector<std::chrono::milliseconds>(74, 200ms));
}

TEST(ApplyRoutes, WaitsForIpHelperToKnowANewAdapter) {
  RecordingOperations ops;
  // Two lookups fail and the third answers 17, which gives the two pauses expected below.
  ops.unknown_for = 2;
  ScriptedRunner runner;
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), ops, runner);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(ops.sleeps, (std::vector<std::chrono::milliseconds>{200ms, 200ms}));
}

TEST(ApplyRoutes, EachFailingStepEndsSetUpLeavingWhatItShould) {
  // Added to the message only where access is denied. The rows with ERROR_INVALID_PARAMETER and
  // ERROR_NOT_SUPPORTED expect the bare text, as more rights would not help there.
  const std::string remedy = "; " + std::string(kRunAsAdministrator);
  struct Case {
    const char* label;
    // Used twice: as the key that makes the recorder fail, and as the prefix that finds the same
    // line in kHappyPath.
    std::string failing;  // where set-up stops
    DWORD error;
    std::string text;
    std::vector<std::string> then;  // every call after the failing one
  };
  const Case cases[] = {
      {"address, access denied",
       "address",
       ERROR_ACCESS_DENIED,
       "io: CreateUnicastIpAddressEntry: " + os_text(ERROR_ACCESS_DENIED) + remedy,
       {}},
      {"the adapter's index",
       "index",
       ERROR_ACCESS_DENIED,
       "io: adapter: " + os_text(ERROR_ACCESS_DENIED) + remedy,
       {}},
      // Nothing recorded yet is removed: the host routes added so far stay.
      {"upstream host route",
       kUpstreamRoute,
       ERROR_ACCESS_DENIED,
       "io: CreateIpForwardEntry2 203.0.113.5/32: " + os_text(ERROR_ACCESS_DENIED) + remedy,
       {}},
      {"bypass route after the host route",
       kBypassRoute,
       ERROR_INVALID_PARAMETER,
       "io: CreateIpForwardEntry2 192.168.0.0/16: " + os_text(ERROR_INVALID_PARAMETER),
       {}},
      // A DNS failure takes the recorded routes back out.
      {"DNS",
       "dns",
       ERROR_ACCESS_DENIED,
       "io: SetInterfaceDnsSettings: " + os_text(ERROR_ACCESS_DENIED) + remedy,
       {"route- 203.0.113.5/32 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3",
        "route- 192.168.0.0/16 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3"}},
      // A half-default failure leaves what came before it in place.
      {"lower half default",
       kLowerHalf,
       ERROR_ACCESS_DENIED,
       "io: CreateIpForwardEntry2 0.0.0.0/1: " + os_text(ERROR_ACCESS_DENIED) + remedy,
       {}},
      {"upper half default",
       kUpperHalf,
       ERROR_NOT_SUPPORTED,
       "io: CreateIpForwardEntry2 128.0.0.0/1: " + os_text(ERROR_NOT_SUPPORTED),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingOperations ops;
    // A fresh recorder for each row, so neither failures nor calls carry over from the row before.
    ops.fail(c.failing, c.error);
    ScriptedRunner runner;
    testing::internal::CaptureStderr();
    auto applied = apply_routes(request(), ops, runner);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text, c.text);
    EXPECT_EQ(applied.error().kind, RouteErrorKind::Io);
    // Uses the same prefix rule as the recorder, so both agree on which step fails. For "address"
    // it stops at the fourth line, and four calls are expected.
    const auto stop = std::find_if(kHappyPath.begin(), kHappyPath.end(),
                                   [&](const std::string& line) { return line.rfind(c.failing, 0) == 0; });
    // Catches a key that matches no step; without it, the next line would step past the end of the
    // list.
    ASSERT_NE(stop, kHappyPath.end());
    // The failing call itself is included, as the recorder notes a call before it answers.
    std::vector<std::string> expected(kHappyPath.begin(), stop + 1);
    expected.insert(expected.end(), c.then.begin(), c.then.end());
    // Equality of the whole lists also shows what did not happen: the index lookup that is denied
    // access is not repeated, unlike one that answers ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ops.calls, expected);
  }
}

// Already there is as good as made (a leftover of this adapter); the MTU,
// the category and the blackhole never end set-up.
TEST(ApplyRoutes, WhatNeedNotSucceedNeverEndsSetUp) {
  RecordingOperations ops;
  ops.fail("address", ERROR_OBJECT_ALREADY_EXISTS);
  ops.fail(kLowerHalf, ERROR_OBJECT_ALREADY_EXISTS);
  ops.fail("mtu", ERROR_INVALID_PARAMETER);
  // An HRESULT, while other tests answer this call with Win32 codes; the client has to cope with
  // both in the same DWORD.
  ops.fail("private", E_ACCESSDENIED);
  ops.fail(kBlackholeLower, ERROR_ACCESS_DENIED);
  ops.fail(kBlackholeUpper, ERROR_OBJECT_ALREADY_EXISTS);
  ScriptedRunner runner;
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), ops, runner);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;
  // The unchanged list shows that none of the failures led to a retry, a skipped step or a
  // removal.
  EXPECT_EQ(ops.calls, kHappyPath);
  EXPECT_EQ(applied->routes, kHappyRoutes);
  // Stays true although one half was refused, so that a later removal tries both.
  EXPECT_TRUE(applied->ipv6_blackhole);
  // The MTU and the refused blackhole half are reported. The category and the routes or address
  // that already exist leave no line.
  EXPECT_EQ(diagnostics, "[routes] using Windows interface 17 alias `vorn`\n[routes] MTU 1400 not set: " +
                             os_text(ERROR_INVALID_PARAMETER) +
                             "\n[routes] IPv6 blackhole add ::/1 failed: " + os_text(ERROR_ACCESS_DENIED) + "\n");
  EXPECT_TRUE(runner.commands.empty());
}

// Windows makes the adapter's network a moment after the adapter: the
// category is tried ten times 200 ms apart while there is none.
TEST(ApplyRoutes, WaitsForTheAdaptersNetworkToMakeItPrivate) {
  RecordingOperations ops;
  // This code means that there is no network yet and is worth another try; the test above shows
  // that E_ACCESSDENIED ends the attempts after one.
  ops.fail("private", ERROR_NOT_FOUND);
  ScriptedRunner runner;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_routes(request(), ops, runner));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "private adapter"), 10);
  // Ten tries have nine gaps between them; there is no pause after the last one, which would only
  // delay set-up.
  EXPECT_EQ(ops.sleeps, std::vector<std::chrono::milliseconds>(9, 200ms));
}

TEST(ApplyRoutes, RefusesABadRequestBeforeChangingAnything) {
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
    RecordingOperations ops;
    ScriptedRunner runner;
    RouteRequest r = request();
    r.bypass_routes = c.bypass;
    // Cleared only for the row on DNS, so each row has a single fault and its error cannot come
    // from another check.
    if (!c.dns) r.dns_servers.clear();
    auto applied = apply_routes(r, ops, runner);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, RouteErrorKind::Invalid);
    EXPECT_EQ(applied.error().text, c.error);
    // With no call made at all, not even a lookup, there is nothing to take back after a refusal.
    EXPECT_TRUE(ops.calls.empty());
  }
}

TEST(ApplyRoutes, UsesWhatTheRequestAllows) {
  RecordingOperations ops;
  ScriptedRunner runner;
  RouteRequest r = request();
  r.upstreams = {asio::ip::make_address("2001:db8::5")};  // no IPv6 host route
  // The widest network the parser accepts: a prefix length of 0 has to pass through as a route
  // like any other.
  r.bypass_routes = {"0.0.0.0/0"};
  r.dns_servers = {asio::ip::make_address("10.7.0.1"), asio::ip::make_address("192.0.2.53"),
                   asio::ip::make_address("198.51.100.53")};  // the third is not used
  r.mtu = 0;                                                  // the system's own
  testing::internal::CaptureStderr();
  auto applied = apply_routes(r, ops, runner);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;
  std::vector<std::string> expected = kHappyPath;
  expected.erase(std::find(expected.begin(), expected.end(), "mtu 1400 " + kAdapter));
  expected.erase(std::find(expected.begin(), expected.end(), kBypassRoute));
  *std::find(expected.begin(), expected.end(), kUpstreamRoute) =
      "route+ 0.0.0.0/0 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3";
  EXPECT_EQ(ops.calls, expected);
  ASSERT_FALSE(applied->routes.empty());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(applied->routes.front(), (AppliedRoute{"0.0.0.0/0", "192.168.1.1", std::nullopt, kPhysicalLuid}));

  // One server: one in the list.
  RecordingOperations single;
  r.dns_servers.resize(1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_routes(r, single, runner));
  testing::internal::GetCapturedStderr();
  EXPECT_NE(std::find(single.calls.begin(), single.calls.end(), "dns adapter 10.7.0.1"), single.calls.end());
}

// ---- Fallbacks where the system lacks the call ------------------------------

std::string category_script(const std::string& quoted_alias) {
  // Has to match the client's script character for character. The alias comes in already quoted,
  // as the quoting is what the test varies. The loop makes the same ten tries 200 ms apart as the
  // direct call, but here PowerShell does the waiting, so the recorder sees no pauses.
  return "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceAlias " + quoted_alias +
         " -ErrorAction SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile -NetworkCategory Private "
         "-ErrorAction SilentlyContinue; break; }; Start-Sleep -Milliseconds 200; }";
}

// Before Windows 10 2004 netsh sets the DNS servers; without the network list
// manager PowerShell sets the category, with no execution policy overridden.
// Both are told the alias Windows reports, in the forms they can take.
TEST(ApplyRoutes, FallsBackOnNetshAndPowerShellWithNamesTheyCanTake) {
  struct Case {
    const char* label;
    std::wstring alias;
    std::vector<std::string> refused;             // the lines netsh refuses
    std::vector<std::vector<std::string>> named;  // the name-bearing argument lists, in order
    std::string script;
  };
  const Case cases[] = {
      {"a double quote: quoted form refused, the bare form without it used",
       L"vo\"rn",
       {"netsh.exe interface ip set dns name=\"vo\"rn\" static 10.7.0.1",
        "netsh.exe interface ip add dns name=\"vo\"rn\" 192.0.2.53 index=2"},
       {{"interface", "ip", "set", "dns", "name=\"vo\"rn\"", "static", "10.7.0.1"},
        {"interface", "ip", "set", "dns", "name=vorn", "static", "10.7.0.1"},
        {"interface", "ip", "add", "dns", "name=\"vo\"rn\"", "192.0.2.53", "index=2"},
        {"interface", "ip", "add", "dns", "name=vorn", "192.0.2.53", "index=2"}},
       "'vo\"rn'"},
      {"a single quote: doubled for PowerShell",
       L"o'vorn",
       {},
       {{"interface", "ip", "set", "dns", "name=\"o'vorn\"", "static", "10.7.0.1"},
        {"interface", "ip", "add", "dns", "name=\"o'vorn\"", "192.0.2.53", "index=2"}},
       "'o''vorn'"},
      // PowerShell also ends a single-quoted string at U+2019.
      {"a typographic single quote: doubled too",
       L"o\u2019vorn",
       {},
       {{"interface", "ip", "set", "dns", "name=\"o\u2019vorn\"", "static", "10.7.0.1"},
        {"interface", "ip", "add", "dns", "name=\"o\u2019vorn\"", "192.0.2.53", "index=2"}},
       "'o\u2019\u2019vorn'"},
      {"blanks: still one argument",
       L"Vorn Tunnel",
       {},
       {{"interface", "ip", "set", "dns", "name=\"Vorn Tunnel\"", "static", "10.7.0.1"},
        {"interface", "ip", "add", "dns", "name=\"Vorn Tunnel\"", "192.0.2.53", "index=2"}},
       "'Vorn Tunnel'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingOperations ops;
    ops.alias = c.alias;
    // Answers as a system that lacks the call. This must send the client to a tool, where an
    // ordinary error from the same call would end set-up.
    ops.fail("dns", kCallMissing);
    ops.fail("private", kCallMissing);
    ScriptedRunner runner;
    // Only the quoted forms are listed, so the bare form that follows gets the fallback reply and
    // succeeds.
    for (const std::string& line : c.refused)
      runner.on(line,
                Reply{1, "The filename, directory name, or volume label syntax is incorrect.\r\n\r\n", std::nullopt});
    testing::internal::CaptureStderr();
    auto applied = apply_routes(request(), ops, runner);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(applied) << applied.error().text;

    // The two tools are looked at separately: netsh runs are compared by their argument lists, in
    // order, and the PowerShell run as a whole command. How the runs of one tool fall between
    // those of the other is not checked.
    std::vector<std::vector<std::string>> named;
    std::vector<Command> scripts;
    for (const Command& command : runner.commands) {
      if (command.program == "powershell.exe") scripts.push_back(command);
      if (command.program == "netsh.exe") named.push_back(command.arguments);
    }
    EXPECT_EQ(named, c.named);
    // Exactly one script is expected, since the retries happen inside it.
    EXPECT_EQ(scripts,
              (std::vector<Command>{
                  {"powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", category_script(c.script)}}}));
    // A refusal's own words are shown, once per refusal.
    std::size_t shown = 0;
    // Counts the hits by searching on from one character past the last. The total must equal the
    // number of refused lines, so neither a missing nor a repeated report passes.
    for (std::size_t at = 0; (at = diagnostics.find("[routes] netsh.exe said: The filename", at)) != std::string::npos;
         ++at) {
      ++shown;
    }
    EXPECT_EQ(shown, c.refused.size());
  }

  // Refused in both forms: set-up fails with the first error and takes the
  // host routes back out.
  RecordingOperations ops;
  ops.fail("dns", kCallMissing);
  ScriptedRunner runner;
  // With every command refused, the quoted form and the bare one both fail. The error must name
  // the quoted one, which was tried first.
  runner.fallback = exits(1);
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), ops, runner);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, RouteErrorKind::CommandFailed);
  EXPECT_EQ(applied.error().text,
            "command failed (exit 1): netsh.exe interface ip set dns name=\"vorn\" static 10.7.0.1");
  // The fallback fails like the direct DNS call does: the bypass route is the last of the two
  // recorded routes to be removed.
  EXPECT_EQ(ops.calls.back(), "route- 192.168.0.0/16 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3");

  // A netsh that cannot start fails set-up with why.
  RecordingOperations missing;
  missing.fail("dns", kCallMissing);
  ScriptedRunner without;
  // Here no process ran, so there is no exit code to report and the runner's own text becomes the
  // error.
  without.fallback = cannot_run(RouteErrorKind::ToolMissing, "netsh.exe not found in PATH");
  testing::internal::CaptureStderr();
  applied = apply_routes(request(), missing, without);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "netsh.exe not found in PATH");
}

// ---- Removal -------------------------------------------------------------

TEST(RemoveRoutes, UndoesInRecordingOrderWhateverFails) {
  RecordingOperations ops;
  ScriptedRunner runner;
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), ops, runner);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied) << applied.error().text;

  // A second recorder, so the list starts empty and holds nothing but the removal.
  RecordingOperations remover;
  remover.fail("route-", ERROR_NOT_FOUND);
  // Empties the record it is given, even though each deletion here fails; the checks below depend
  // on that.
  remove_routes(*applied, remover);
  // The recorded routes go first, in the order they were added, then both blackhole halves for the
  // one flag. Each line repeats metric 1 and protocol 3, so the rows are rebuilt as they were
  // created.
  const std::vector<std::string> expected = {
      "route- 203.0.113.5/32 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3",
      "route- 192.168.0.0/16 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3",
      "route- 0.0.0.0/1 via 0.0.0.0 " + kAdapter + " metric 1 protocol 3",
      "route- 128.0.0.0/1 via 0.0.0.0 " + kAdapter + " metric 1 protocol 3",
      "route- ::/1 via :: index 1 metric 1 protocol 3",
      "route- 8000::/1 via :: index 1 metric 1 protocol 3",
  };
  EXPECT_EQ(remover.calls, expected);
  EXPECT_TRUE(applied->routes.empty());
  EXPECT_FALSE(applied->ipv6_blackhole);

  // Nothing is left to remove a second time.
  RecordingOperations again;
  remove_routes(*applied, again);
  EXPECT_TRUE(again.calls.empty());
}

// ---- Gateway discovery ---------------------------------------------------

MIB_IPFORWARD_ROW2 table_row(const char* prefix, unsigned length, const char* next_hop, std::uint64_t luid,
                             ULONG metric) {
  // Zeroed first, so the fields not set below, such as the protocol and the interface index, are 0
  // and show up as such in the expected lines.
  MIB_IPFORWARD_ROW2 row{};
  row.DestinationPrefix.Prefix = v4(prefix);
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(length);
  row.NextHop = v4(next_hop);
  row.InterfaceLuid = luid_of(luid);
  row.Metric = metric;
  return row;
}

TEST(Gateway, TheDefaultRouteTheSystemPrefers) {
  // Has no metric in the recorder's map by default; the loop below gives it 50.
  constexpr std::uint64_t kWifi = 0x0047000000020000;
  struct Case {
    const char* label;
    std::vector<MIB_IPFORWARD_ROW2> rows;
    const char* gateway;  // nullptr: none
  };
  const Case cases[] = {
      {"one default route", {table_row("0.0.0.0", 0, "192.168.1.1", kPhysicalLuid, 0)}, "192.168.1.1"},
      // Route metric plus interface metric: 0 + 25 on Ethernet, 10 + 50 on Wi-Fi.
      {"the lowest metric, the interface's counted",
       {table_row("0.0.0.0", 0, "10.0.0.1", kWifi, 10), table_row("0.0.0.0", 0, "192.168.1.1", kPhysicalLuid, 0)},
       "192.168.1.1"},
      {"on-link, loopback and half defaults are passed over",
       {table_row("0.0.0.0", 0, "0.0.0.0", kAdapterLuid, 0), table_row("0.0.0.0", 0, "127.0.0.1", kPhysicalLuid, 0),
        table_row("0.0.0.0", 1, "192.168.7.1", kPhysicalLuid, 0),
        table_row("0.0.0.0", 0, "172.16.0.1", kPhysicalLuid, 0)},
       "172.16.0.1"},
      {"none", {table_row("127.0.0.0", 8, "0.0.0.0", kPhysicalLuid, 0)}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingOperations ops;
    ops.interface_metrics[kWifi] = 50;
    ops.table = c.rows;
    const auto gateway = discover_gateway(ops);
    // AF_INET is 2, so only the IPv4 table is read, and just once.
    EXPECT_EQ(ops.calls, std::vector<std::string>{"routes 2"});
    if (c.gateway == nullptr) {
      EXPECT_FALSE(gateway);
    } else {
      ASSERT_TRUE(gateway);
      EXPECT_EQ(gateway->to_string(), c.gateway);
    }
  }
  RecordingOperations failing;
  // The table holds a perfectly good route, so the missing gateway can only come from the error
  // being respected.
  failing.table = {table_row("0.0.0.0", 0, "192.168.1.1", kPhysicalLuid, 0)};
  failing.fail("routes", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(discover_gateway(failing));
}

// ---- Stale routes --------------------------------------------------------

// Read from the system's table, not from route PRINT's text: a German
// system's "Auf Verbindung" no longer hides the on-link routes.
TEST(CleanStaleRoutes, RemovesOnlyTheHalfDefaultsOfTheTunAddress) {
  constexpr std::uint64_t kOther = 0x0053000000040000;
  RecordingOperations ops;
  // The address rows are what ties a TUN address to an interface: an on-link route names no
  // gateway, so its LUID has to be compared with the one that owns 10.7.0.2.
  MIB_UNICASTIPADDRESS_ROW ours{};
  ours.InterfaceLuid = luid_of(kAdapterLuid);
  ours.Address = v4("10.7.0.2");
  MIB_UNICASTIPADDRESS_ROW other{};
  other.InterfaceLuid = luid_of(kOther);
  other.Address = v4("10.8.0.2");
  ops.addresses = {ours, other};
  ops.table = {
      table_row("0.0.0.0", 0, "192.168.1.1", kPhysicalLuid, 0),
      table_row("0.0.0.0", 1, "0.0.0.0", kAdapterLuid, 1),      // on the TUN address's interface
      table_row("128.0.0.0", 1, "0.0.0.0", kAdapterLuid, 1),    // the same
      table_row("0.0.0.0", 1, "0.0.0.0", kOther, 1),            // another adapter
      table_row("128.0.0.0", 1, "10.9.0.1", kOther, 1),         // another gateway
      table_row("0.0.0.0", 1, "10.7.0.2", kPhysicalLuid, 5),    // through the TUN address
      table_row("0.0.0.0", 8, "0.0.0.0", kAdapterLuid, 1),      // not a half default
      table_row("10.7.0.0", 24, "0.0.0.0", kAdapterLuid, 256),  // the adapter's own network
  };
  ops.fail("route-", ERROR_ACCESS_DENIED);  // each is still tried
  clean_stale_routes(asio::ip::make_address_v4("10.7.0.2"), ops);
  // Three of the eight rows go: two on-link halves by their interface, and one half by its next
  // hop, although that one sits on the Ethernet card. Protocol 0 shows that the rows are deleted
  // as they were read from the table.
  const std::vector<std::string> expected = {
      "routes 2",
      "addresses",
      "route- 0.0.0.0/1 via 0.0.0.0 " + kAdapter + " metric 1 protocol 0",
      "route- 128.0.0.0/1 via 0.0.0.0 " + kAdapter + " metric 1 protocol 0",
      "route- 0.0.0.0/1 via 10.7.0.2 " + kPhysical + " metric 5 protocol 0",
  };
  EXPECT_EQ(ops.calls, expected);

  RecordingOperations failing;
  failing.table = ops.table;
  failing.fail("routes", ERROR_ACCESS_DENIED);
  clean_stale_routes(asio::ip::make_address_v4("10.7.0.2"), failing);
  // Once the table cannot be read, the addresses are not asked for and nothing is removed.
  EXPECT_EQ(failing.calls, std::vector<std::string>{"routes 2"});
}

// ---- The journal of added routes -----------------------------------------

std::wstring temp_journal_path(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps test runs that overlap from sharing a file. GetTempPathW() ends its
  // result with a backslash, so the name can follow directly.
  const std::wstring path = std::wstring(temp) + name + std::to_wstring(GetCurrentProcessId()) + L".txt";
  // Process ids are reused, so a file of an earlier run may still be there and would be taken for
  // this test's own list.
  DeleteFileW(path.c_str());
  return path;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Every route is on the disk before it is in the system; a client killed
// afterwards leaves the list, and the next start removes each route on it
// (host routes and IPv6 blackhole included), then the list.
TEST(RouteJournal, TheNextStartRemovesWhatAKilledClientLeft) {
  const std::wstring path = temp_journal_path(L"vorn-journal-killed-");
  std::vector<std::string> removals;
  {
    // The journal lives only in this block. Leaving the block without remove_routes() or clear()
    // stands for the kill: the object is gone while its file must stay.
    RouteJournal journal(path);
    RecordingOperations ops;
    ops.watched = &journal;
    ScriptedRunner runner;
    testing::internal::CaptureStderr();
    auto applied = apply_routes(request(), ops, runner, &journal);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(applied) << applied.error().text;
    ASSERT_TRUE(add_host_route({asio::ip::make_address_v4("198.51.100.7"), 32},
                               asio::ip::make_address_v4("192.168.1.1"), ops, &journal));
    // Six routes come from apply_routes() and one from add_host_route(), which makes seven.
    EXPECT_EQ(ops.listed_first, std::vector<bool>(7, true));
    for (const std::string& call : ops.calls) {
      // The expected removals are derived from the routes really created: "route+ " is seven
      // characters, and the rest of the line is kept.
      if (call.rfind("route+ ", 0) == 0) removals.push_back("route- " + call.substr(7));
    }
    // Killed here: nothing is removed.
  }
  ASSERT_TRUE(exists(path));
  // A new object on the same path knows only what the file tells it, as a newly started client
  // would.
  RouteJournal next(path);
  RecordingOperations ops;
  ops.fail("route-", ERROR_NOT_FOUND);  // whatever went meanwhile is passed over
  clean_stale_routes(asio::ip::make_address_v4("10.7.0.2"), ops, &next);
  std::vector<std::string> expected;
  for (const std::string& line : removals) {
    // Read back from the file: the fields a removal needs, nothing more.
    expected.push_back(line.substr(0, line.find(" metric ")) + " metric 0 protocol 0");
  }
  // The table is searched for stale halves only after the journal has been worked off; it is empty
  // here, so no more removals follow.
  expected.push_back("routes 2");
  expected.push_back("addresses");
  EXPECT_EQ(ops.calls, expected);
  // The list goes even though each removal answered ERROR_NOT_FOUND; otherwise each later start
  // would try the same routes again.
  EXPECT_FALSE(exists(path));
}

TEST(RouteJournal, AnOrderlyEndLeavesNoList) {
  const std::wstring path = temp_journal_path(L"vorn-journal-orderly-");
  RouteJournal journal(path);
  RecordingOperations ops;
  ScriptedRunner runner;
  testing::internal::CaptureStderr();
  auto applied = apply_routes(request(), ops, runner, &journal);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied);
  // Two gateway routes, two half defaults and two blackhole halves: the journal also lists the
  // IPv6 routes that applied->routes leaves out.
  EXPECT_EQ(journal.rows().size(), 6u);
  remove_routes(*applied, ops, &journal);
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(journal.rows().empty());

  // A route noted again after the list was cleared is written again.
  ASSERT_TRUE(add_host_route({asio::ip::make_address_v4("198.51.100.7"), 32}, asio::ip::make_address_v4("192.168.1.1"),
                             ops, &journal));
  // The same route once more. The system is asked again, but the journal must recognise the row it
  // already has.
  ASSERT_TRUE(add_host_route({asio::ip::make_address_v4("198.51.100.7"), 32}, asio::ip::make_address_v4("192.168.1.1"),
                             ops, &journal));
  EXPECT_EQ(journal.rows().size(), 1u) << "a route pinned twice is listed once";
  journal.clear();
}

TEST(RouteJournal, ReadsOnlyWhatIsARow) {
  // A line has five fields parted by blanks: family, network, next hop, LUID in decimal and
  // interface index. The second row has LUID 0 and index 1, the form of a blackhole route.
  const struct {
    const char* line;
    bool row;
  } cases[] = {
      {"ipv4 0.0.0.0/1 0.0.0.0 23362038003105792 0", true},
      {"ipv6 8000::/1 :: 0 1", true},
      {"ipv4 10.0.0.0/33 0.0.0.0 1 0", false},
      {"ipv4 10.0.0.0 0.0.0.0 1 0", false},
      {"ipv5 10.0.0.0/8 0.0.0.0 1 0", false},
      {"ipv4 010.0.0/8 0.0.0.0 1 0", false},
      {"ipv4 10.0.0.0/8 0.0.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto row = RouteJournal::parse(c.line);
    EXPECT_EQ(row.has_value(), c.row);
    if (row) {
      // Writing the parsed row again must give the same text. Rows are compared by these lines
      // elsewhere, so a field lost on the way would make different routes look alike.
      EXPECT_EQ(RouteJournal::line(*row), c.line);
    }
  }
}

// ---- Direct egress's host routes -----------------------------------------

TEST(HostRoutes, GoOnTheGatewaysInterfaceAndBackOff) {
  RecordingOperations ops;
  const Ipv4Cidr network{asio::ip::make_address_v4("198.51.100.7"), 32};
  ASSERT_TRUE(add_host_route(network, asio::ip::make_address_v4("192.168.1.1"), ops));
  // Removal gets no record of the interface, so it asks for the best one again and builds the same
  // row that was added.
  delete_host_route(network, asio::ip::make_address_v4("192.168.1.1"), ops);
  const std::vector<std::string> expected = {
      "best 192.168.1.1", "route+ 198.51.100.7/32 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3",
      "best 192.168.1.1", "route- 198.51.100.7/32 via 192.168.1.1 " + kPhysical + " metric 1 protocol 3"};
  EXPECT_EQ(ops.calls, expected);

  RecordingOperations denied;
  denied.fail("route+", ERROR_ACCESS_DENIED);
  auto added = add_host_route(network, asio::ip::make_address_v4("192.168.1.1"), denied);
  ASSERT_FALSE(added);
  // Names the network and adds the advice on rights, in the same words as a route that fails
  // during set-up.
  EXPECT_EQ(added.error().text, "io: CreateIpForwardEntry2 198.51.100.7/32: " + os_text(ERROR_ACCESS_DENIED) + "; " +
                                    std::string(kRunAsAdministrator));
}

// ---- The system's runner, under Wine or Windows --------------------------

std::wstring environment(const wchar_t* name) {
  // The measured size counts the terminator, while the second call returns the length without it.
  // A value of two characters gives 3, then 2, and resize() cuts off the extra null. A missing
  // variable and an empty one both give an empty string.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// Sets a variable for the children started while it lives.
class ScopedVariable {
 public:
  // The old value is read in the initializer list, before the body overwrites it. Only the pointer
  // to the name is kept, so the name must outlive the object; string literals do.
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name), old_(environment(name)) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  // An empty old value is taken as not set and the variable is deleted. For the child variable
  // this matters, as a program started later would otherwise still act as a child.
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_.empty() ? nullptr : old_.c_str()); }

 private:
  const wchar_t* name_;
  std::wstring old_;
};

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits for each byte, so "c3bc" becomes two bytes. An odd digit at the end is passed
  // over, and an empty text gives an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(SystemRunner, CapturesExitCodeAndOutput) {
  SystemCommandRunner runner;
  // A nonzero exit code is still a successful run for run(); the same command is given to
  // run_checked() below, which turns it into an error.
  auto exited = runner.run(Command{"cmd.exe", {"/c", "exit", "3"}});
  ASSERT_TRUE(exited) << exited.error().text;
  EXPECT_EQ(exited->exit_code, 3);

  auto checked = run_checked(runner, Command{"cmd.exe", {"/c", "exit", "3"}});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, RouteErrorKind::CommandFailed);
  EXPECT_EQ(checked.error().text, "command failed (exit 3): cmd.exe /c exit 3");

  // Standard output and standard error both land in the output.
  auto printed = runner.run(Command{"cmd.exe", {"/c", "echo", "routes-out&", "echo", "routes-err", "1>&2"}});
  // cmd.exe reads the & and the 1>&2 as its own operators, so the first echo writes to standard
  // output and the second to standard error.
  ASSERT_TRUE(printed) << printed.error().text;
  EXPECT_EQ(printed->exit_code, 0);
  // Searched rather than compared whole, as echo adds line ends and may keep blanks.
  EXPECT_NE(printed->output.find("routes-out"), std::string::npos) << printed->output;
  EXPECT_NE(printed->output.find("routes-err"), std::string::npos) << printed->output;
}

TEST(SystemRunner, AToolOutsidePathIsMissing) {
  SystemCommandRunner runner;
  // A name unlikely to exist on any machine. The error has a kind of its own, so callers can tell
  // a missing tool from one that ran and failed.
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
  // The file name is copied out before the next line cuts the path down to its directory.
  const std::wstring file = directory.substr(directory.find_last_of(L"\\/") + 1);
  directory.resize(directory.find_last_of(L"\\/"));
  // Found through PATH, as the tools are.
  ScopedVariable path(L"PATH", directory + L";" + environment(L"PATH"));
  // The child inherits the environment, so this variable is what turns the started copy into the
  // printing program. The old value comes back when the test ends, also after a failed assertion.
  ScopedVariable child(L"VORN_ROUTES_TEST_CHILD", L"argv");

  // Chosen for what the Windows parser treats specially: quotes, blanks, a tab, an empty argument,
  // backslashes at the end and before a quote, a character beyond ASCII, and a whole script.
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
    // The child's standard output is in text mode, where each line feed is written as a carriage
    // return and a line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty argument prints "arg:" with nothing after it and still adds an empty string, so the
    // number of arguments is checked too.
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
  // Sockets cannot be made before Winsock is started in this process.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  // The sockets' values lie above any a freshly started program holds of
  // its own, so a value the tool holds can only be an inherited one.
  std::vector<HANDLE> filler;
  // Events made without security attributes are not inheritable, so they take up low handle values
  // here without reaching the tool themselves.
  for (int i = 0; i < 512; ++i) filler.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<SOCKET> sockets;
  std::vector<std::string> values;
  for (int i = 0; i < 4; ++i) {
    // Made without the flag that forbids inheritance, and alternating between stream and datagram
    // sockets so that both kinds are covered.
    const SOCKET s = WSASocketW(AF_INET, i % 2 ? SOCK_DGRAM : SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    ASSERT_TRUE(flags & HANDLE_FLAG_INHERIT) << "the check needs inheritable sockets";
    sockets.push_back(s);
    char text[32];
    // Hex without a prefix, which the child reads back in base 16 and then repeats unchanged.
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(s));
    values.emplace_back(text);
  }
  SystemCommandRunner runner;
  auto ran = runner.run(Command{narrow(file.c_str()), values});
  // Closed only after the run, since a socket closed earlier could not be inherited and the check
  // would prove nothing. Cleaning up before the assertions keeps a failure from leaving the
  // handles open.
  for (const SOCKET s : sockets) closesocket(s);
  for (const HANDLE h : filler) CloseHandle(h);
  WSACleanup();
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->exit_code, 0);
  // What the tool printed came through its pipe; the sockets it never had.
  for (const std::string& value : values) {
    EXPECT_NE(ran->output.find("absent:" + value), std::string::npos) << ran->output;
  }
  // Together with the check above, this shows that each value was looked at and none of them was
  // held.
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

  // Two hundred times shorter than the child's sleep of 60 s, so a normal end of the child cannot
  // be mistaken for the time limit.
  SystemCommandRunner runner(std::chrono::milliseconds(300));
  auto ran = runner.run(Command{narrow(file.c_str()), {}});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, RouteErrorKind::Io);
  EXPECT_EQ(ran.error().text.rfind("io: ", 0), 0u) << ran.error().text;
  // 258 is WAIT_TIMEOUT, the result of a wait that ran out. The kind is Io and not CommandFailed,
  // as there is no exit code of the tool's own to report.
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
