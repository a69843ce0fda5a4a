// The Windows socket owners: the table size protocol against a scripted
// call, and the real tables and process snapshot. Wine answers the tables
// with the host's rows, mostly without owners, so there only the rows
// themselves are checked.
#include "platform/socket_owner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

// After asio, which brings in winsock2.h in the order Windows needs.
#include <windows.h>

#include "platform/windows/sized_table.hpp"
#include "support/wine.hpp"

namespace vorn::platform {
namespace {

using windows::kMaxTableAttempts;
using windows::kTableInsufficientBuffer;
using windows::kTableNoError;
using windows::read_sized_table;

// Answers the calls in turn: each step's status and the size it reports.
struct ScriptedTable {
  struct Step {
    std::uint32_t status;
    std::uint32_t size;
  };
  ScriptedTable(std::vector<Step> steps, Step last = {}) : steps(std::move(steps)), last(last) {}

  std::vector<Step> steps;
  Step last;                         // once the steps run out
  std::vector<std::uint32_t> given;  // buffer sizes received (0: none)

  std::uint32_t operator()(void* buffer, std::uint32_t* size) {
    given.push_back(buffer == nullptr ? 0 : *size);
    const Step step = given.size() <= steps.size() ? steps[given.size() - 1] : last;
    if (step.status == kTableNoError && buffer != nullptr) std::memset(buffer, 0xab, *size);
    *size = step.size;
    return step.status;
  }
};

TEST(SocketOwnerTable, SizeIsLearnedThenRetriedWhileTheTableGrows) {
  constexpr std::uint32_t kInvalidParameter = 87;
  struct Case {
    const char* what;
    ScriptedTable table;
    std::optional<std::size_t> bytes;
    std::vector<std::uint32_t> given;
  } cases[] = {
      {"size then table", {{{kTableInsufficientBuffer, 24}, {kTableNoError, 24}}}, 24, {0, 24}},
      {"grew twice",
       {{{kTableInsufficientBuffer, 24},
         {kTableInsufficientBuffer, 48},
         {kTableInsufficientBuffer, 72},
         {kTableNoError, 72}}},
       72,
       {0, 24, 48, 72}},
      {"first answer an error", {{{kInvalidParameter, 0}}}, std::nullopt, {0}},
      {"error after the size", {{{kTableInsufficientBuffer, 24}, {kInvalidParameter, 24}}}, std::nullopt, {0, 24}},
  };
  for (auto& c : cases) {
    auto table = read_sized_table(c.table);
    ASSERT_EQ(table.has_value(), c.bytes.has_value()) << c.what;
    if (table) {
      EXPECT_EQ(table->size(), *c.bytes) << c.what;
      EXPECT_EQ(std::count(table->begin(), table->end(), 0xab), static_cast<long>(*c.bytes)) << c.what;
    }
    EXPECT_EQ(c.table.given, c.given) << c.what;
  }

  // A table that never stops growing: the attempts run out.
  ScriptedTable endless({}, {kTableInsufficientBuffer, 16});
  EXPECT_FALSE(read_sized_table(endless));
  EXPECT_EQ(endless.given.size(), 1u + kMaxTableAttempts);
}

TEST(SocketOwner, RealTablesHoldThisProcessSockets) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::udp::socket udp4(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket udp6(io, {asio::ip::address_v6::loopback(), 0});
  std::uint16_t freed = 0;
  {
    asio::ip::udp::socket gone(io, {asio::ip::address_v4::loopback(), 0});
    freed = gone.local_endpoint().port();
  }
  EXPECT_EQ(socket_owner_pid(asio::ip::address_v4::loopback(), freed), std::nullopt);

  const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
  struct Case {
    const char* what;
    asio::ip::address ip;
    std::uint16_t port;
  } cases[] = {
      {"tcp connected", client.local_endpoint().address(), client.local_endpoint().port()},
      {"udp bound", udp4.local_endpoint().address(), udp4.local_endpoint().port()},
      {"udp ::1 bound", udp6.local_endpoint().address(), udp6.local_endpoint().port()},
  };
  // Wine reads the rows from the host but knows the owner of few of them
  // (0 for the rest): there the row must still be found at its address and
  // port, which checks the byte orders of the rows.
  const bool wine = test::running_under_wine();
  for (const auto& c : cases) {
    const auto owner = socket_owner_pid(c.ip, c.port);
    if (wine) {
      EXPECT_TRUE(owner == self || owner == 0u) << c.what;
    } else {
      EXPECT_EQ(owner, self) << c.what;
    }
  }
}

TEST(SocketOwner, ProcessNames) {
  // Table rows without an owner carry 0: the idle process, no executable.
  EXPECT_EQ(process_executable_name(0), std::nullopt);
  EXPECT_EQ(process_executable_name(0xfffffff0u), std::nullopt);  // no such process
  EXPECT_EQ(process_executable_name(static_cast<std::uint32_t>(::GetCurrentProcessId())), VORN_TEST_EXE_NAME);
}

}  // namespace
}  // namespace vorn::platform
