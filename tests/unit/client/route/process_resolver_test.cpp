// The process resolver's caches over a counting stand-in of the system
// queries, with time moved by hand; and once over the real system.
#include "client/route/process_resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "wine.hpp"

#ifdef _WIN32
#include <process.h>
#define VORN_TEST_GETPID _getpid
#else
#include <unistd.h>
#define VORN_TEST_GETPID getpid
#endif

namespace vorn::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

class CountingSource final : public SocketOwnerSource {
 public:
  struct Row {
    asio::ip::address ip;
    std::uint16_t port;
    std::uint32_t pid;
  };
  std::vector<Row> rows;
  std::map<std::uint32_t, std::string> names;
  bool throws = false;
  int table_reads = 0;
  int process_list_reads = 0;

  std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port,
                                                const std::optional<SocketEnd>&) override {
    ++table_reads;
    if (throws) throw std::runtime_error("table");
    for (const auto& row : rows) {
      if (row.ip == local && row.port == port) return row.pid;
    }
    return std::nullopt;
  }
  std::optional<std::string> process_executable_name(std::uint32_t pid) override {
    ++process_list_reads;
    if (throws) throw std::runtime_error("process list");
    auto it = names.find(pid);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
};

class ProcessResolverTest : public testing::Test {
 protected:
  CountingSource source;
  base::ManualClock clock;
  CachedProcessResolver resolver{source, clock};

  // Counts of (socket table reads, process list reads) so far.
  std::pair<int, int> reads() const { return {source.table_reads, source.process_list_reads}; }
};

TEST_F(ProcessResolverTest, FoundNameIsKeptEightSeconds) {
  source.rows.push_back({ip("10.7.0.2"), 50000, 42});
  source.names[42] = "Game.EXE";
  const ProcessOwner game{"game.exe", 42};

  EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 50000), game);
  EXPECT_EQ(reads(), std::make_pair(1, 1));
  clock.advance(seconds(8) - milliseconds(1));
  EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 50000), game);
  EXPECT_EQ(reads(), std::make_pair(1, 1));

  clock.advance(milliseconds(1));
  EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 50000), game);
  EXPECT_EQ(reads(), std::make_pair(2, 2));  // the process name had expired too

  // Another port or address is another socket.
  EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 50001), std::nullopt);
  EXPECT_EQ(resolver.lookup(ip("10.7.0.3"), 50000), std::nullopt);
  EXPECT_EQ(reads(), std::make_pair(4, 2));
}

TEST_F(ProcessResolverTest, AbsentNameIsKeptOneSecond) {
  EXPECT_EQ(resolver.lookup(ip("fd00::2"), 443), std::nullopt);
  EXPECT_EQ(reads(), std::make_pair(1, 0));
  clock.advance(milliseconds(999));
  source.rows.push_back({ip("fd00::2"), 443, 7});
  source.names[7] = "late.exe";
  EXPECT_EQ(resolver.lookup(ip("fd00::2"), 443), std::nullopt);
  EXPECT_EQ(reads(), std::make_pair(1, 0));

  clock.advance(milliseconds(1));
  EXPECT_EQ(resolver.lookup(ip("fd00::2"), 443), (ProcessOwner{"late.exe", 7}));
  EXPECT_EQ(reads(), std::make_pair(2, 1));
}

TEST_F(ProcessResolverTest, ProcessNameIsSharedBySocketsForFiveSeconds) {
  for (std::uint16_t port : {1000, 1001, 1002}) source.rows.push_back({ip("10.7.0.2"), port, 9});
  source.names[9] = "Client.exe";

  EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 1000), (ProcessOwner{"client.exe", 9}));
  clock.advance(seconds(5) - milliseconds(1));
  EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 1001), (ProcessOwner{"client.exe", 9}));
  EXPECT_EQ(reads(), std::make_pair(2, 1));

  // The list is read again once the name expires, and the new name is used.
  source.names[9] = "Renamed.exe";
  clock.advance(milliseconds(1));
  EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 1002), (ProcessOwner{"renamed.exe", 9}));
  EXPECT_EQ(reads(), std::make_pair(3, 2));
}

TEST_F(ProcessResolverTest, NamesAreLowercasedInAsciiOnly) {
  struct Case {
    const char* system;
    const char* want;
  } cases[] = {
      {"Game.EXE", "game.exe"},
      {"already.exe", "already.exe"},
      {"\xC3\x84PFEL.Exe", "\xC3\x84pfel.exe"},  // Ä is left as it is
      {"MixedCase-01_X", "mixedcase-01_x"},      // no extension (a Linux program)
  };
  std::uint32_t pid = 100;
  for (const auto& c : cases) {
    source.rows.push_back({ip("127.0.0.1"), static_cast<std::uint16_t>(pid), pid});
    source.names[pid] = c.system;
    EXPECT_EQ(resolver.lookup(ip("127.0.0.1"), static_cast<std::uint16_t>(pid)), (ProcessOwner{c.want, pid}))
        << c.system;
    ++pid;
  }
}

TEST_F(ProcessResolverTest, EveryProblemGivesNoNameForOneSecond) {
  struct Case {
    const char* what;
    std::optional<std::string> name;  // of pid 5, which owns the socket
    bool throws;
  } cases[] = {
      {"process exited", std::nullopt, false},
      {"process without a name", std::string(), false},
      {"queries throw", std::string("a.exe"), true},
  };
  for (const auto& c : cases) {
    CountingSource source;
    source.rows.push_back({ip("10.7.0.2"), 5353, 5});
    if (c.name) source.names[5] = *c.name;
    source.throws = c.throws;
    CachedProcessResolver resolver(source, clock);

    EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 5353), std::nullopt) << c.what;
    const int table_reads = source.table_reads, list_reads = source.process_list_reads;
    EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 5353), std::nullopt) << c.what;
    EXPECT_EQ(source.table_reads, table_reads) << c.what;
    clock.advance(seconds(1));
    EXPECT_EQ(resolver.lookup(ip("10.7.0.2"), 5353), std::nullopt) << c.what;
    EXPECT_EQ(source.table_reads, table_reads + 1) << c.what;
    // A failed name is not remembered: the process list is read again.
    if (!c.throws) {
      EXPECT_EQ(source.process_list_reads, list_reads + 1) << c.what;
    }
  }
}

TEST_F(ProcessResolverTest, CrowdedFlowCacheDropsExpiredEntriesBeforeInserting) {
  const auto address = ip("10.7.0.2");
  // 4000 absent answers (expire at 1 s), then at 0.5 s 96 found ones
  // (expire at 8.5 s): 4096 entries, the threshold itself.
  for (std::uint16_t port = 1; port <= 4000; ++port) resolver.lookup(address, port);
  clock.advance(milliseconds(500));
  source.names[77] = "busy.exe";
  for (std::uint16_t port = 4001; port <= 4096; ++port) {
    source.rows.push_back({address, port, 77});
    ASSERT_TRUE(resolver.lookup(address, port));
  }
  ASSERT_EQ(resolver.flow_cache_size(), 4096u);

  // At 1.5 s the absent answers have expired, but 4096 entries are not more
  // than the threshold: nothing is removed.
  clock.advance(seconds(1));
  resolver.lookup(address, 5000);
  EXPECT_EQ(resolver.flow_cache_size(), 4097u);
  // Now there are more: the insertion first removes every expired entry.
  resolver.lookup(address, 5001);
  EXPECT_EQ(resolver.flow_cache_size(), 96u + 2u);

  // The fresh entries stayed: answering them reads nothing.
  const int table_reads = source.table_reads;
  for (std::uint16_t port = 4001; port <= 4096; ++port)
    EXPECT_EQ(resolver.lookup(address, port), (ProcessOwner{"busy.exe", 77}));
  EXPECT_EQ(resolver.lookup(address, 5000), std::nullopt);
  EXPECT_EQ(source.table_reads, table_reads);
}

// Every process that ever owned a flow would otherwise stay remembered.
TEST_F(ProcessResolverTest, CrowdedNameCacheDropsExpiredNamesBeforeInserting) {
  const auto address = ip("10.7.0.2");
  // 4097 short-lived processes, one socket each, named at 0 s.
  for (std::uint32_t pid = 1; pid <= 4097; ++pid) {
    const auto port = static_cast<std::uint16_t>(pid);
    source.rows.push_back({address, port, pid});
    source.names[pid] = "p" + std::to_string(pid);
    ASSERT_TRUE(resolver.lookup(address, port));
  }
  ASSERT_EQ(resolver.name_cache_size(), 4097u);
  // At 6 s their names have expired; the next new name removes them first.
  clock.advance(seconds(6));
  source.rows.push_back({address, 9000, 9000});
  source.names[9000] = "late.exe";
  ASSERT_TRUE(resolver.lookup(address, 9000));
  EXPECT_EQ(resolver.name_cache_size(), 1u);
}

// The system source behind the resolver: a UDP socket of this process.
TEST(ProcessResolverSystem, FindsThisProcess) {
  if (test::running_under_wine()) GTEST_SKIP() << "Wine reports no owning process for sockets";
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
  CachedProcessResolver resolver(system_socket_owners(), base::system_clock());
  auto owner = resolver.lookup(socket.local_endpoint().address(), socket.local_endpoint().port());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(VORN_TEST_GETPID()));
  EXPECT_EQ(owner->name, VORN_TEST_EXE_NAME);
}

}  // namespace
}  // namespace vorn::client
