// The Windows adapter over the stand-in driver library (wintun.dll beside
// this program): how the adapter is obtained and the line that says so,
// packets both ways, the inbound queue's bound, the transmit batches, and how
// each side ends. The adapter is named after an interface the system lists
// (the loopback), so the real alias lookups run; the driver is the double.
// After every case the device must have let go of the session and the
// adapter, in that order, its threads must be gone, and the driver must
// have seen no call with a handle or packet it never gave out.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/event_loop.hpp"
#include "base/use_tuple.hpp"
#include "platform/name_uuid.hpp"
#include "platform/windows/elevation.hpp"
#include "platform/windows/wintun_device.hpp"
#include "platform/tun_device.hpp"
#include "wintun_double.hpp"
#include "wintun_test_support.hpp"

namespace vorn::platform {
namespace {

using base::use_tuple;
using test::adapter_threads;
using test::eventually;
using test::kHangGuard;
using test::os_text;

using vorn::test::EventLoop;

using Received = std::pair<asio::error_code, TunPacket>;

asio::awaitable<Received> receive_one(TunPacketChannel& channel) {
  auto [ec, packet] = co_await channel.async_receive(use_tuple);
  co_return Received{ec, std::move(packet)};
}

asio::awaitable<asio::error_code> send_one(TunPacketChannel& channel, TunPacket packet) {
  auto [ec] = co_await channel.async_send(asio::error_code(), std::move(packet), use_tuple);
  co_return ec;
}

Received receive(EventLoop& loop, TunPacketChannel& channel) {
  auto future = asio::co_spawn(loop.executor(), receive_one(channel), asio::use_future);
  if (future.wait_for(kHangGuard) != std::future_status::ready) return {asio::error::timed_out, nullptr};
  return future.get();
}

asio::error_code send(EventLoop& loop, TunPacketChannel& channel, TunPacket packet) {
  auto future = asio::co_spawn(loop.executor(), send_one(channel, std::move(packet)), asio::use_future);
  if (future.wait_for(kHangGuard) != std::future_status::ready) return asio::error::timed_out;
  return future.get();
}

WintunDoubleStats stats() {
  WintunDoubleStats s{};
  wintun_double_stats(&s);
  return s;
}

// A packet that says which one it is: its sequence number, then filler.
TunPacket numbered(std::uint32_t sequence, std::size_t size = 20) {
  base::Bytes bytes(std::max<std::size_t>(size, 4), static_cast<std::uint8_t>(sequence * 7));
  std::memcpy(bytes.data(), &sequence, 4);
  return std::make_shared<const base::Bytes>(std::move(bytes));
}

base::Bytes pattern(std::size_t size) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + size);
  return bytes;
}

std::uint32_t sequence_of(const base::Bytes& bytes) {
  std::uint32_t sequence = 0;
  if (bytes.size() >= 4) std::memcpy(&sequence, bytes.data(), 4);
  return sequence;
}

bool inject(const base::Bytes& bytes) {
  return wintun_double_inject(bytes.data(), static_cast<DWORD>(bytes.size())) != FALSE;
}

base::Bytes sent_packet(DWORD index) {
  base::Bytes bytes(65536);
  bytes.resize(wintun_double_sent(index, bytes.data(), static_cast<DWORD>(bytes.size())));
  return bytes;
}

std::vector<std::uint32_t> sent_sequences() {
  std::vector<std::uint32_t> sequences;
  for (DWORD i = 0, n = wintun_double_sent_count(); i < n; ++i) sequences.push_back(sequence_of(sent_packet(i)));
  return sequences;
}

std::vector<std::uint32_t> counting(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> sequences;
  for (std::uint32_t i = from; i < to; ++i) sequences.push_back(i);
  return sequences;
}

// Takes what the queue holds now, without waiting.
std::vector<TunPacket> drain(TunPacketChannel& channel) {
  std::vector<TunPacket> packets;
  auto take = [&packets](asio::error_code ec, TunPacket packet) {
    if (!ec) packets.push_back(std::move(packet));
  };
  while (channel.try_receive(take)) {
  }
  return packets;
}

std::string narrow(const std::wstring& wide) {
  std::string text;
  for (wchar_t c : wide) text.push_back(static_cast<char>(c));
  return text;
}

// An interface the system lists, whose alias the adapter can look up.
struct KnownInterface {
  std::wstring alias;
  std::string name;
  unsigned index = 0;
};

std::optional<KnownInterface> loopback_interface() {
  PMIB_IF_TABLE2 table = nullptr;
  if (::GetIfTable2(&table) != NO_ERROR) return std::nullopt;
  std::optional<KnownInterface> found;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    if (row.Type != IF_TYPE_SOFTWARE_LOOPBACK) continue;
    found = KnownInterface{row.Alias, narrow(row.Alias), row.InterfaceIndex};
  }
  ::FreeMibTable(table);
  return found;
}

GUID last_created_guid(std::wstring* name = nullptr, std::wstring* type = nullptr) {
  WCHAR name_buffer[256] = {};
  WCHAR type_buffer[256] = {};
  GUID guid{};
  wintun_double_last_create(name_buffer, 256, type_buffer, 256, &guid);
  if (name) *name = name_buffer;
  if (type) *type = type_buffer;
  return guid;
}

struct Opened {
  base::Result<std::shared_ptr<TunDevice>, std::string> device;
  std::string output;  // what the open wrote on standard output
};

class WintunAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wintun_double_reset();
    auto known = loopback_interface();
    ASSERT_TRUE(known) << "no loopback interface listed";
    interface_ = *known;
  }

  void TearDown() override {
    release();
    EXPECT_EQ(stats().misuse, 0);
  }

  Opened open(bool recreate = false) { return open_named(interface_.name, recreate); }

  Opened open_named(const std::string& name, bool recreate) {
    ::testing::internal::CaptureStdout();
    auto device = open_tun_device(loop_.executor(), name, recreate);
    return Opened{std::move(device), ::testing::internal::GetCapturedStdout()};
  }

  std::shared_ptr<TunDevice> open_created() {
    auto opened = open();
    if (!opened.device) {
      ADD_FAILURE() << opened.device.error();
      return nullptr;
    }
    return std::move(*opened.device);
  }

  // Drops the device and waits until it has let go of everything.
  void release(std::shared_ptr<TunDevice>& device) {
    device.reset();
    release();
  }
  void release() {
    EXPECT_TRUE(eventually([] { return stats().sessions_live == 0 && stats().adapters_live == 0; }))
        << "session or adapter still held";
    EXPECT_TRUE(eventually([] { return adapter_threads() == 0; })) << "a packet thread still runs";
  }

  std::string line(const std::string& version, TunOpenOutcome outcome) const {
    return "vorn-tun: wintun driver version " + version + "; adapter `" + interface_.name + "` " +
           std::string(tun_open_outcome_label(outcome)) + "\n";
  }

  EventLoop loop_;
  KnownInterface interface_;
};

// How the adapter is obtained: open first unless asked to recreate, create
// otherwise, and open once more when creating fails. The line names the
// outcome; a failure names the cause of the last attempt and prints nothing.
TEST_F(WintunAdapterTest, ObtainsTheAdapterAndSaysHow) {
  struct Case {
    const char* what;
    bool exists;
    bool create_fails;
    bool appears_anyway;  // another program makes it while creation fails
    bool recreate;
    std::optional<TunOpenOutcome> outcome;
    LONG opens;
    LONG creates;
  };
  const Case cases[] = {
      {"a leftover is reused", true, false, false, false, TunOpenOutcome::ReusedLeftover, 1, 0},
      {"none exists: created", false, false, false, false, TunOpenOutcome::Created, 1, 1},
      {"recreate: created fresh", true, false, false, true, TunOpenOutcome::CreatedFresh, 0, 1},
      {"recreate, creation fails: reused", true, true, false, true, TunOpenOutcome::ReusedAfterCreateFailed, 1, 1},
      {"creation fails, made meanwhile: reused", false, true, true, false, TunOpenOutcome::ReusedAfterCreateFailed, 2,
       1},
      {"none exists, creation fails", false, true, false, false, std::nullopt, 2, 1},
      {"recreate, none exists, creation fails", false, true, false, true, std::nullopt, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wintun_double_reset();
    wintun_double_set_version(0x000E0003, 0);
    if (c.exists) wintun_double_add_adapter(interface_.alias.c_str());
    wintun_double_fail_create(c.create_fails, c.appears_anyway);

    auto opened = open(c.recreate);
    EXPECT_EQ(stats().opens, c.opens);
    EXPECT_EQ(stats().creates, c.creates);
    if (!c.outcome) {
      ASSERT_FALSE(opened.device);
      // The driver refused creation for want of rights: that, and what to
      // do, is the cause shown, not that there was nothing to open.
      EXPECT_EQ(opened.device.error(), "wintun: Failed to create adapter: " + os_text(ERROR_ACCESS_DENIED) + "; " +
                                           std::string(kRunAsAdministrator));
      EXPECT_EQ(opened.output, "");
      EXPECT_EQ(stats().sessions_started, 0);
      EXPECT_EQ(stats().adapters_live, 0);
      EXPECT_EQ(adapter_threads(), 0);
      continue;
    }
    ASSERT_TRUE(opened.device) << opened.device.error();
    auto device = std::move(*opened.device);
    EXPECT_EQ(opened.output, line("14.3", *c.outcome));
    EXPECT_EQ(device->outcome(), *c.outcome);
    EXPECT_EQ(device->name(), interface_.name);
    EXPECT_EQ(device->index(), interface_.index);
    EXPECT_EQ(stats().sessions_live, 1);
    EXPECT_EQ(stats().adapters_live, 1);
    EXPECT_EQ(stats().last_capacity, windows::kWintunRingCapacity);
    release(device);
  }
}

// A created adapter is of the tunnel type "VeilNet" and gets the GUID its
// name gives, the same on every start (so Windows keeps one network profile
// for it); another name gives another GUID.
TEST_F(WintunAdapterTest, CreatesWithTheTunnelTypeAndTheGuidOfItsName) {
  std::vector<GUID> guids;
  for (int i = 0; i < 2; ++i) {
    auto opened = open(true);
    ASSERT_TRUE(opened.device) << opened.device.error();
    std::wstring name, type;
    guids.push_back(last_created_guid(&name, &type));
    EXPECT_EQ(name, interface_.alias);
    EXPECT_EQ(type, L"VeilNet");
    release(*opened.device);
  }
  EXPECT_EQ(std::memcmp(&guids[0], &guids[1], sizeof(GUID)), 0);
  // The RFC 4122 name-based UUID of the name, in the GUID's field order.
  const Uuid uuid = name_uuid(kAdapterNamespace, interface_.name);
  EXPECT_EQ(guids[0].Data1,
            std::uint32_t{uuid[0]} << 24 | std::uint32_t{uuid[1]} << 16 | std::uint32_t{uuid[2]} << 8 | uuid[3]);
  EXPECT_EQ(guids[0].Data3 >> 12, 5);
  EXPECT_EQ(std::memcmp(guids[0].Data4, uuid.data() + 8, 8), 0);

  (void)open_named("vorn-other-name", true);
  const GUID other = last_created_guid();
  EXPECT_NE(std::memcmp(&guids[0], &other, sizeof(GUID)), 0);
  release();
}

// The adapter is the one the driver reports: its LUID, and the index the
// system has for that LUID.
TEST_F(WintunAdapterTest, KnowsTheAdapterByTheLuidTheDriverReports) {
  auto device = open_created();
  ASSERT_TRUE(device);
  NET_LUID luid{};
  ASSERT_EQ(::ConvertInterfaceAliasToLuid(interface_.alias.c_str(), &luid), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(device->luid(), luid.Value);
  EXPECT_EQ(device->index(), interface_.index);
  release(device);
}

// The driver's log lines reach standard error, one each, with a prefix that
// says where they come from.
TEST_F(WintunAdapterTest, TheDriversLogLinesAreShown) {
  auto device = open_created();
  ASSERT_TRUE(device);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(wintun_double_log(0, L"Creating adapter"));
  EXPECT_TRUE(wintun_double_log(2, L"Failed to set adapter MTU: Zugriff verweigert"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tun: wintun: Creating adapter\n"
            "tun: wintun error: Failed to set adapter MTU: Zugriff verweigert\n");
  release(device);
}

// The version's halves, or why there is none; either way the adapter opens.
TEST_F(WintunAdapterTest, PrintsTheDriverVersionOrWhyItIsUnavailable) {
  struct Case {
    DWORD version;
    DWORD last_error;
    std::string shown;
  };
  const Case cases[] = {
      {0x00000000, ERROR_FILE_NOT_FOUND, "unavailable (" + os_text(ERROR_FILE_NOT_FOUND) + ")"},
      {0x00000000, 0, "unavailable (No error)"},
      {0x00010000, 0, "1.0"},
      {0xFFFF0001, 0, "65535.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    wintun_double_reset();
    wintun_double_set_version(c.version, c.last_error);
    auto opened = open();
    ASSERT_TRUE(opened.device) << opened.device.error();
    EXPECT_EQ(opened.output, line(c.shown, TunOpenOutcome::Created));
    EXPECT_EQ(stats().sessions_live, 1);
    release(*opened.device);
  }
}

// An adapter whose LUID the system does not know fails the lookups: the
// open fails with the system's own text, and each adapter handle it got is
// closed again.
TEST_F(WintunAdapterTest, ANameTheSystemDoesNotListGivesTheSystemsError) {
  const std::wstring unknown = L"vorn-no-such-interface";
  NET_LUID luid{};
  ASSERT_NE(::ConvertInterfaceAliasToLuid(unknown.c_str(), &luid), static_cast<DWORD>(NO_ERROR))
      << "the system lists the made-up name";
  NET_LUID none{};
  NET_IFINDEX index = 0;
  const DWORD expected = ::ConvertInterfaceLuidToIndex(&none, &index);
  ASSERT_NE(expected, static_cast<DWORD>(NO_ERROR));
  wintun_double_add_adapter(unknown.c_str());

  auto opened = open_named(narrow(unknown), false);
  ASSERT_FALSE(opened.device);
  EXPECT_EQ(opened.device.error(), "wintun: " + os_text(expected));
  EXPECT_EQ(opened.output, "");
  // Opened, created, opened again: all three handed back.
  EXPECT_EQ(stats().opens, 2);
  EXPECT_EQ(stats().creates, 1);
  EXPECT_EQ(stats().adapters_live, 0);
  EXPECT_EQ(stats().sessions_started, 0);
}

// The line comes before the session; without a session no thread starts and
// the adapter is closed again.
TEST_F(WintunAdapterTest, ASessionThatDoesNotStartFailsTheOpen) {
  wintun_double_fail_start_session(TRUE);
  auto opened = open();
  ASSERT_FALSE(opened.device);
  EXPECT_EQ(opened.device.error(), "wintun: WintunStartSession failed: " + os_text(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(opened.output, line("14.0", TunOpenOutcome::Created));
  EXPECT_EQ(stats().adapters_live, 0);
  EXPECT_EQ(adapter_threads(), 0);
}

// Whole packets cross both ways unchanged, from the smallest to the largest
// the ring carries, on the two named threads.
TEST_F(WintunAdapterTest, CarriesPacketsBothWaysOnItsTwoThreads) {
  auto device = open_created();
  ASSERT_TRUE(device);
  const std::size_t sizes[] = {1, 40, 1500, 65535};
  std::vector<TunPacket> packets;
  for (std::size_t size : sizes) packets.push_back(std::make_shared<const base::Bytes>(pattern(size)));

  for (const auto& packet : packets) ASSERT_TRUE(inject(*packet));
  for (const auto& packet : packets) {
    auto [ec, got] = receive(loop_, device->inbound());
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *packet);
  }
  EXPECT_TRUE(eventually([] { return stats().released == 4; }));

  for (const auto& packet : packets) ASSERT_FALSE(send(loop_, device->outbound(), packet));
  ASSERT_TRUE(eventually([] { return wintun_double_sent_count() == 4; }));
  for (DWORD i = 0; i < 4; ++i) EXPECT_EQ(sent_packet(i), *packets[i]) << "packet " << i;

  WCHAR receiver[64] = {};
  WCHAR sender[64] = {};
  wintun_double_thread_names(receiver, sender, 64);
  EXPECT_EQ(std::wstring(receiver), L"vorn-wintun-rx");
  EXPECT_EQ(std::wstring(sender), L"vorn-wintun-tx");
  EXPECT_EQ(adapter_threads(), 2);
  release(device);
}

// A consumer that does not read loses what arrives past the queue's bound:
// the first 32768 of 40000 are delivered later, in order, the rest never.
TEST_F(WintunAdapterTest, AStalledConsumerGetsTheFirstPacketsAndLosesTheRest) {
  auto device = open_created();
  ASSERT_TRUE(device);
  constexpr std::uint32_t kArrived = 40000;
  for (std::uint32_t i = 0; i < kArrived; ++i) ASSERT_TRUE(inject(*numbered(i)));
  // The reader has taken them all from the ring and come back for more, so
  // every packet has been offered to the queue.
  ASSERT_TRUE(eventually([] { return stats().received_before_idle == static_cast<LONG>(kArrived); }));
  EXPECT_EQ(stats().released, static_cast<LONG>(kArrived));

  auto queued = drain(device->inbound());
  ASSERT_EQ(queued.size(), kTunQueueCapacity);
  for (std::uint32_t i = 0; i < queued.size(); ++i) {
    if (sequence_of(*queued[i]) != i) FAIL() << "packet " << i << " is " << sequence_of(*queued[i]);
  }

  // With room again the next one is delivered, and none of the lost ones.
  ASSERT_TRUE(inject(*numbered(kArrived)));
  auto [ec, packet] = receive(loop_, device->inbound());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(sequence_of(*packet), kArrived);
  release(device);
}

// The measurement behind the ring size: a burst of 20000 packets of 1400
// bytes (28 MB) as fast as the driver can take them, read by the receive
// thread and drained by a consumer, through the chosen ring and the
// driver's largest in the same run. Every packet is delivered or dropped
// by the full ring, none is lost elsewhere; the rates and losses are
// printed for docs/WINDOWS-TUN.md, not judged (the machine is shared).
TEST_F(WintunAdapterTest, RingSizeMeasuredAgainstTheLargestRing) {
  constexpr LONG kPackets = 20000;
  constexpr DWORD kSize = 1400;
  struct Run {
    DWORD capacity;
    double seconds;
    LONG delivered;
    LONG dropped;
  };
  std::vector<Run> runs;
  for (const DWORD capacity : {windows::kWintunRingCapacity, DWORD{0x4000000}}) {
    wintun_double_reset();
    auto opened = windows::open_wintun_device(loop_.executor(), interface_.name, false, capacity);
    ASSERT_TRUE(opened) << opened.error();
    auto device = std::move(*opened);
    std::atomic<LONG> delivered{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
      while (!done.load()) {
        const bool took = device->inbound().try_receive([&](asio::error_code ec, TunPacket packet) {
          if (!ec && packet) delivered.fetch_add(1);
        });
        if (!took) std::this_thread::yield();
      }
    });
    const std::vector<BYTE> packet(kSize, 0x45);
    const auto start = std::chrono::steady_clock::now();
    for (LONG i = 0; i < kPackets; ++i) wintun_double_inject(packet.data(), kSize);
    const bool all = eventually([&] { return delivered.load() + stats().ring_drops == kPackets; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done.store(true);
    consumer.join();
    EXPECT_TRUE(all) << delivered.load() << " delivered, " << stats().ring_drops << " dropped";
    runs.push_back(Run{capacity, seconds, delivered.load(), stats().ring_drops});
    release(device);
  }
  for (const Run& run : runs) {
    std::printf("ring %lu MiB: %.0f packets/s delivered (%.0f MB/s), %ld of %ld dropped by the full ring\n",
                static_cast<unsigned long>(run.capacity >> 20), run.delivered / run.seconds,
                run.delivered * double{kSize} / run.seconds / 1e6, static_cast<long>(run.dropped),
                static_cast<long>(kPackets));
  }
  std::printf("throughput ratio chosen/largest: %.2f\n",
              (runs[0].delivered / runs[0].seconds) / (runs[1].delivered / runs[1].seconds));
}

// Each wake-up of the writer takes the awaited packet and up to 255 queued
// ones: with the writer held inside the driver on a batch's first packet,
// the queue holds exactly what that batch left. Nothing is lost or reordered.
TEST_F(WintunAdapterTest, WritesInBatchesOfAtMost256InOrder) {
  auto device = open_created();
  ASSERT_TRUE(device);
  TunPacketChannel& outbound = device->outbound();
  wintun_double_hold_sends();
  ASSERT_TRUE(outbound.try_send(asio::error_code(), numbered(0)));
  ASSERT_TRUE(eventually([] { return stats().blocked_sends == 1; }));
  constexpr std::uint32_t kQueued = 1000;
  for (std::uint32_t i = 1; i <= kQueued; ++i) ASSERT_TRUE(outbound.try_send(asio::error_code(), numbered(i)));

  // The batch of packet 0 was it alone; then 1-256, 257-512, 513-768, 769-1000.
  const std::uint32_t batch_starts[] = {1, 257, 513, 769};
  DWORD to_release = 1;
  for (std::uint32_t start : batch_starts) {
    SCOPED_TRACE(start);
    const LONG blocked = stats().blocked_sends;
    wintun_double_release_sends(to_release);
    ASSERT_TRUE(eventually([blocked] { return stats().blocked_sends == blocked + 1; }));
    EXPECT_EQ(wintun_double_sent_count(), start);
    // What the batch left, put back in the same order.
    auto left = drain(outbound);
    const std::uint32_t next = std::min(start + 256, kQueued + 1);
    ASSERT_EQ(left.size(), kQueued + 1 - next);
    if (!left.empty()) {
      EXPECT_EQ(sequence_of(*left.front()), next);
    }
    for (auto& packet : left) ASSERT_TRUE(outbound.try_send(asio::error_code(), std::move(packet)));
    to_release = next - start;
  }
  wintun_double_unhold_sends();
  ASSERT_TRUE(eventually([] { return wintun_double_sent_count() == kQueued + 1; }));
  EXPECT_EQ(sent_sequences(), counting(0, kQueued + 1));
  release(device);
}

// A send ring without room drops the packet; it is not tried again and the
// packets after it still go out.
TEST_F(WintunAdapterTest, APacketTheRingHasNoRoomForIsDropped) {
  auto device = open_created();
  ASSERT_TRUE(device);
  wintun_double_set_send_room(100);
  ASSERT_TRUE(device->outbound().try_send(asio::error_code(), numbered(0, 60)));
  ASSERT_TRUE(device->outbound().try_send(asio::error_code(), numbered(1, 60)));
  ASSERT_TRUE(device->outbound().try_send(asio::error_code(), numbered(2, 30)));
  ASSERT_TRUE(eventually([] { return wintun_double_sent_count() == 2 && stats().refused_sends == 1; }));

  wintun_double_set_send_room(1000);
  ASSERT_FALSE(send(loop_, device->outbound(), numbered(3, 60)));
  ASSERT_TRUE(eventually([] { return wintun_double_sent_count() == 3; }));
  EXPECT_EQ(sent_sequences(), (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(stats().refused_sends, 1);
  release(device);
}

// Dropping the device ends the writer only after what was queued is
// written, whether the queue had room left or was full.
TEST_F(WintunAdapterTest, DroppingTheDeviceWritesWhatWasQueuedThenEnds) {
  for (std::uint32_t queued : {std::uint32_t{999}, static_cast<std::uint32_t>(kTunQueueCapacity)}) {
    SCOPED_TRACE(queued);
    wintun_double_reset();
    auto device = open_created();
    ASSERT_TRUE(device);
    TunPacketChannel& outbound = device->outbound();
    wintun_double_hold_sends();
    ASSERT_TRUE(outbound.try_send(asio::error_code(), numbered(0)));
    ASSERT_TRUE(eventually([] { return stats().blocked_sends == 1; }));
    for (std::uint32_t i = 1; i <= queued; ++i) ASSERT_TRUE(outbound.try_send(asio::error_code(), numbered(i)));

    device.reset();
    wintun_double_unhold_sends();
    release();
    EXPECT_EQ(sent_sequences(), counting(0, queued + 1));
  }
}

// close() stops both sides at once, with the device still held: queued
// packets are dropped, the queues refuse and end, the threads end.
TEST_F(WintunAdapterTest, CloseStopsBothSidesAndDropsWhatIsQueued) {
  auto device = open_created();
  ASSERT_TRUE(device);
  wintun_double_hold_sends();
  ASSERT_TRUE(device->outbound().try_send(asio::error_code(), numbered(0)));
  ASSERT_TRUE(eventually([] { return stats().blocked_sends == 1; }));
  for (std::uint32_t i = 1; i < 10; ++i) ASSERT_TRUE(device->outbound().try_send(asio::error_code(), numbered(i)));

  device->close();
  device->close();
  wintun_double_unhold_sends();
  EXPECT_TRUE(eventually([] { return adapter_threads() == 0; })) << "a packet thread still runs";
  EXPECT_EQ(sent_sequences(), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(send(loop_, device->outbound(), numbered(10)));
  auto [ec, packet] = receive(loop_, device->inbound());
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::timed_out);
  // The session is the device's too, until it is dropped.
  EXPECT_EQ(stats().sessions_live, 1);
  release(device);
}

// When the driver fails a receive (the adapter went), the consumer gets the
// packets already queued and then the end, even if the queue was full when
// the reader stopped; writing goes on until the device is dropped.
TEST_F(WintunAdapterTest, AReceiveErrorEndsTheInboundQueueAfterWhatIsQueued) {
  for (std::uint32_t arrived : {std::uint32_t{3}, static_cast<std::uint32_t>(kTunQueueCapacity) + 5}) {
    SCOPED_TRACE(arrived);
    wintun_double_reset();
    auto device = open_created();
    ASSERT_TRUE(device);
    for (std::uint32_t i = 0; i < arrived; ++i) ASSERT_TRUE(inject(*numbered(i)));
    wintun_double_break_receive(ERROR_HANDLE_EOF);
    // The reader has offered everything and met the error before anyone reads.
    ASSERT_TRUE(eventually([] { return stats().failed_receives > 0; }));
    EXPECT_EQ(stats().received, static_cast<LONG>(arrived));

    const std::uint32_t delivered = std::min<std::uint32_t>(arrived, kTunQueueCapacity);
    for (std::uint32_t i = 0; i < delivered; ++i) {
      auto [ec, packet] = receive(loop_, device->inbound());
      ASSERT_FALSE(ec) << "packet " << i << ": " << ec.message();
      ASSERT_EQ(sequence_of(*packet), i);
    }
    auto [ec, packet] = receive(loop_, device->inbound());
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_FALSE(packet);
    EXPECT_TRUE(eventually([] { return adapter_threads() == 1; })) << "the reader did not end";

    ASSERT_FALSE(send(loop_, device->outbound(), numbered(7)));
    ASSERT_TRUE(eventually([] { return wintun_double_sent_count() == 1; }));
    EXPECT_EQ(stats().sessions_live, 1);
    release(device);
  }
}

}  // namespace
}  // namespace vorn::platform
