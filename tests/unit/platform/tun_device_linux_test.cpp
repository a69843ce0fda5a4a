// The Linux TUN adapter against the kernel: how an interface is obtained,
// kernel sockets' datagrams crossing it both ways, its end, and the inbound
// queue's bound. Runs only inside the test's private network namespace, each
// case on an interface name and subnet of its own since ctest runs cases in
// parallel there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

#include "support/kernel_udp.hpp"
#include "support/event_loop.hpp"
#include "support/tun_available.hpp"
#include "base/use_tuple.hpp"
#include "platform/tun_device.hpp"
#include "tun/ip_packet.hpp"

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;
using base::use_tuple;

// Only a guard against hangs; nothing here is expected to take more than a
// fraction of it.
constexpr auto kHangGuard = 60s;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

unsigned index_of(const std::string& name) { return ::if_nametoindex(name.c_str()); }

tun::Ipv4Address ipv4(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

using vorn::test::EventLoop;
using vorn::test::tun_unavailable;

// The awaited operation's result, or `on_hang` past the hang guard.
template <typename T, typename Operation>
T wait_for(asio::any_io_executor executor, Operation operation, T on_hang) {
  auto future = asio::co_spawn(executor, std::move(operation), asio::use_future);
  if (future.wait_for(kHangGuard) != std::future_status::ready) return on_hang;
  return future.get();
}

std::pair<asio::error_code, TunPacket> receive(asio::any_io_executor executor, TunPacketChannel& channel) {
  using Received = std::pair<asio::error_code, TunPacket>;
  return wait_for(
      executor,
      [&channel]() -> asio::awaitable<Received> {
        auto [ec, packet] = co_await channel.async_receive(use_tuple);
        co_return Received{ec, packet};
      },
      Received{asio::error::timed_out, nullptr});
}

asio::error_code send(asio::any_io_executor executor, TunPacketChannel& channel, TunPacket packet) {
  return wait_for(
      executor,
      [&channel, packet]() -> asio::awaitable<asio::error_code> {
        auto [ec] = co_await channel.async_send(asio::error_code(), packet, use_tuple);
        co_return ec;
      },
      asio::error_code(asio::error::timed_out));
}

// The interface goes once its last descriptor is closed, which the adapter
// does on its strand, shortly after close() returns.
bool disappears(const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (index_of(name) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Brings the interface up on 10.201.`subnet`.1/24 with IPv6 off, so the
// kernel sends nothing into it of its own accord.
void configure(const std::string& name, int subnet, const std::string& extra = "") {
  (void)run("sysctl -w net.ipv6.conf." + name + ".disable_ipv6=1");
  ASSERT_TRUE(run("ip link set dev " + name + " up " + extra));
  ASSERT_TRUE(run("ip addr add 10.201." + std::to_string(subnet) + ".1/24 dev " + name));
}

base::Bytes pattern(std::size_t size, std::uint8_t seed) {
  base::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

TEST(TunDevice, OutcomeLabels) {
  const std::pair<TunOpenOutcome, std::string_view> cases[] = {
      {TunOpenOutcome::ReusedLeftover, "reused-leftover"},
      {TunOpenOutcome::Created, "created"},
      {TunOpenOutcome::ReusedAfterCreateFailed, "reused-after-create-failed"},
      {TunOpenOutcome::CreatedFresh, "created-fresh"},
  };
  for (const auto& [outcome, label] : cases) EXPECT_EQ(tun_open_outcome_label(outcome), label);
}

// A leftover is a persistent interface as `ip tuntap add` makes it: reused
// as it is, or deleted first when a fresh one is asked for. Whatever this
// code created goes with it; a leftover it reused stays.
TEST(TunDevice, ObtainsTheInterface) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    bool leftover;
    bool recreate;
    TunOpenOutcome want;
  } cases[] = {
      {"vtd-fresh", false, false, TunOpenOutcome::Created},
      {"vtd-leftover", true, false, TunOpenOutcome::ReusedLeftover},
      {"vtd-recreate", true, true, TunOpenOutcome::CreatedFresh},
      {"vtd-fresh-re", false, true, TunOpenOutcome::CreatedFresh},
  };
  EventLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    unsigned leftover_index = 0;
    if (c.leftover) {
      ASSERT_TRUE(run("ip tuntap add mode tun name " + name));
      leftover_index = index_of(name);
      ASSERT_NE(leftover_index, 0u);
    }
    auto device = open_tun_device(loop.executor(), name, c.recreate);
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ((*device)->outcome(), c.want);
    EXPECT_EQ((*device)->name(), name);
    EXPECT_EQ((*device)->index(), index_of(name));
    // A reused interface keeps its index; a recreated one is a new one.
    if (c.leftover) {
      EXPECT_EQ((*device)->index() == leftover_index, c.want == TunOpenOutcome::ReusedLeftover);
    }
    device->reset();
    if (c.want == TunOpenOutcome::ReusedLeftover) {
      EXPECT_EQ(index_of(name), leftover_index);
      EXPECT_TRUE(run("ip link del " + name));
    } else {
      EXPECT_TRUE(disappears(name));
    }
  }
}

TEST(TunDevice, RefusesWhatItCannotOpen) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  EventLoop loop;
  auto held = open_tun_device(loop.executor(), "vtd-held", false);
  ASSERT_TRUE(held) << held.error();
  // Interfaces of that name that are no tun interface.
  ASSERT_TRUE(run("ip link add vtd-veth type veth peer name vtd-veth-peer"));
  ASSERT_TRUE(run("ip tuntap add mode tap name vtd-tap"));
  const unsigned veth_index = index_of("vtd-veth");
  const unsigned tap_index = index_of("vtd-tap");
  const struct {
    const char* name;
    bool recreate;
    const char* want_error;
  } cases[] = {
      // Attached already: neither reusable nor deletable.
      {"vtd-held", false, "tun: attach vtd-held: Device or resource busy"},
      {"vtd-held", true, "tun: attach vtd-held: Device or resource busy"},
      {"vtd-name-too-long-", false, "tun: invalid interface name \"vtd-name-too-long-\" (at most 15 bytes)"},
      {"vtd-sixteen-byte", false, "tun: invalid interface name \"vtd-sixteen-byte\" (at most 15 bytes)"},
      {"", false, "tun: no interface name"},
      {"vtd-veth", false,
       "tun: attach vtd-veth: Invalid argument (the interface exists and is not a tun interface of this kind)"},
      {"vtd-veth", true,
       "tun: attach vtd-veth: Invalid argument (the interface exists and is not a tun interface of this kind)"},
      {"vtd-tap", false,
       "tun: attach vtd-tap: Invalid argument (the interface exists and is not a tun interface of this kind)"},
      {"vtd-tap", true,
       "tun: attach vtd-tap: Invalid argument (the interface exists and is not a tun interface of this kind)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = open_tun_device(loop.executor(), c.name, c.recreate);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), c.want_error);
  }
  // The failed attempts left the holder's interface and the others alone.
  EXPECT_EQ(index_of("vtd-held"), (*held)->index());
  EXPECT_EQ(index_of("vtd-veth"), veth_index);
  EXPECT_EQ(index_of("vtd-tap"), tap_index);
  EXPECT_TRUE(run("ip link del vtd-veth"));
  EXPECT_TRUE(run("ip link del vtd-tap"));
}

// What a kernel socket sends to an address behind the interface comes out
// of inbound as that IPv4 datagram; what goes into outbound reaches a
// kernel socket. Sizes up to a near-maximal datagram, over a raised MTU, so
// the whole read buffer is exercised.
TEST(TunDevice, CarriesDatagramsBothWays) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  EventLoop loop;
  auto device = open_tun_device(loop.executor(), "vtd-carry", false);
  ASSERT_TRUE(device) << device.error();
  TunDevice& tun = **device;
  configure(tun.name(), 1, "mtu 65000");
  test::KernelUdp local("10.201.1.1", kHangGuard);
  ASSERT_TRUE(local.bound());
  const std::uint16_t remote_port = 4000;

  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1472}, std::size_t{60000}}) {
    SCOPED_TRACE(size);
    const base::Bytes payload = pattern(size, static_cast<std::uint8_t>(size));

    ASSERT_TRUE(local.send_to("10.201.1.2", remote_port, payload));
    auto [ec, packet] = receive(loop.executor(), tun.inbound());
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(packet);
    auto ip = tun::parse_ipv4(*packet);
    ASSERT_TRUE(ip);
    EXPECT_EQ(packet->size(), ip->total_length);
    EXPECT_EQ(tun::internet_checksum(base::ByteSpan(*packet).first(ip->header_length)), 0);
    EXPECT_EQ(ip->protocol, tun::kProtocolUdp);
    EXPECT_EQ(ip->source, ipv4("10.201.1.1"));
    EXPECT_EQ(ip->destination, ipv4("10.201.1.2"));
    auto udp = tun::parse_udp(ip->payload);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->source_port, local.port());
    EXPECT_EQ(udp->destination_port, remote_port);
    EXPECT_EQ(base::Bytes(udp->payload.begin(), udp->payload.end()), payload);
    // With checksum offload the kernel leaves only the pseudo-header's sum;
    // the device completes it.
    const std::uint64_t pseudo =
        tun::checksum_add(0, base::ByteSpan(*packet).subspan(12, 8)) + tun::kProtocolUdp + ip->payload.size();
    EXPECT_EQ(tun::checksum_fold(tun::checksum_add(pseudo, ip->payload)), 0) << "UDP checksum";

    const tun::Ipv4Endpoint remote{ipv4("10.201.1.2"), remote_port};
    auto datagram = std::make_shared<const base::Bytes>(
        tun::build_udp_datagram(remote, {ipv4("10.201.1.1"), local.port()}, payload));
    ASSERT_FALSE(send(loop.executor(), tun.outbound(), datagram));
    auto got = local.receive();
    ASSERT_TRUE(got) << "nothing arrived";
    EXPECT_EQ(got->first, payload);
    EXPECT_EQ(got->second, remote);
  }

  // Queued faster than written: more than one writer batch goes out whole
  // and in order.
  constexpr std::uint32_t kBurst = 600;
  const tun::Ipv4Endpoint remote{ipv4("10.201.1.2"), remote_port};
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    base::Bytes payload;
    base::ByteWriter(payload).put_u32be(i);
    auto datagram = std::make_shared<const base::Bytes>(
        tun::build_udp_datagram(remote, {ipv4("10.201.1.1"), local.port()}, payload));
    ASSERT_TRUE(tun.outbound().try_send(asio::error_code(), datagram));
  }
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    auto got = local.receive();
    ASSERT_TRUE(got) << "datagram " << i << " never arrived";
    base::ByteReader reader(got->first);
    std::uint32_t sequence = 0;
    ASSERT_TRUE(reader.get_u32be(sequence));
    ASSERT_EQ(sequence, i);
  }
}

// However the adapter ends, both directions end with it: a receive waiting
// on inbound completes with an error and outbound refuses packets.
TEST(TunDevice, EndsBothDirectionsTogether) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* how;
  } cases[] = {
      {"vtd-close", "close"},          // from a thread outside the event loop
      {"vtd-deleted", "ip link del"},  // the interface deleted under it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    EventLoop loop;
    auto device = open_tun_device(loop.executor(), c.name, false);
    ASSERT_TRUE(device) << device.error();
    TunDevice& tun = **device;
    auto pending = asio::co_spawn(
        loop.executor(),
        [&tun]() -> asio::awaitable<asio::error_code> {
          auto [ec, packet] = co_await tun.inbound().async_receive(use_tuple);
          co_return ec;
        },
        asio::use_future);
    if (std::string(c.how) == "close") {
      tun.close();
      tun.close();  // idempotent
    } else {
      ASSERT_TRUE(run(std::string("ip link del ") + c.name));
    }
    ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready) << "inbound never ended";
    EXPECT_TRUE(pending.get());
    EXPECT_TRUE(send(loop.executor(), tun.outbound(), std::make_shared<const base::Bytes>(pattern(28, 1))));
    EXPECT_FALSE(tun.outbound().try_send(asio::error_code(), std::make_shared<const base::Bytes>(pattern(28, 2))));
    auto [ec, packet] = receive(loop.executor(), tun.inbound());
    EXPECT_TRUE(ec);
    EXPECT_TRUE(disappears(c.name));
  }
}

struct TransmitCounts {
  std::uint64_t read = 0;     // taken from the kernel by the adapter's reader
  std::uint64_t dropped = 0;  // dropped by the kernel's own queue
};

// The kernel counts a packet as transmitted on a tun interface when the
// reader has taken it.
TransmitCounts transmit_counts(const std::string& name) {
  TransmitCounts counts;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return counts;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Only the link's own entry carries statistics; a tun interface has no
    // link address, so that entry has no ifa_addr to tell it by.
    if (i->ifa_data && name == i->ifa_name) {
      const auto* stats = static_cast<const rtnl_link_stats*>(i->ifa_data);
      counts = {stats->tx_packets, stats->tx_dropped};
    }
  }
  ::freeifaddrs(list);
  return counts;
}

// Waits until the kernel has handed over or dropped `count` packets.
bool kernel_caught_up(const std::string& name, const TransmitCounts& before, std::uint64_t count) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    auto now = transmit_counts(name);
    if (now.read - before.read + now.dropped - before.dropped >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::uint32_t sequence_of(const TunPacket& packet) {
  auto ip = tun::parse_ipv4(*packet);
  auto udp = ip ? tun::parse_udp(ip->payload) : std::nullopt;
  if (!udp || udp->payload.size() != 4) return UINT32_MAX;
  base::ByteReader reader(udp->payload);
  std::uint32_t sequence = UINT32_MAX;
  (void)reader.get_u32be(sequence);
  return sequence;
}

// With nobody consuming, the reader keeps taking packets from the kernel and
// the queue keeps the first kTunQueueCapacity, dropping the newer ones; once
// drained it takes packets again. The sender is paced by the kernel's count
// of packets read, and the kernel's queue is made longer than one pace, so
// the kernel drops nothing itself.
TEST(TunDevice, InboundQueueDropsTheNewestWhenFull) {
  if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
  EventLoop loop;
  auto device = open_tun_device(loop.executor(), "vtd-full", false);
  ASSERT_TRUE(device) << device.error();
  TunDevice& tun = **device;
  configure(tun.name(), 2, "txqueuelen 4096");
  test::KernelUdp local("10.201.2.1", kHangGuard);
  ASSERT_TRUE(local.bound());

  const TransmitCounts before = transmit_counts(tun.name());
  constexpr std::uint32_t kSent = kTunQueueCapacity + 1000;
  constexpr std::uint32_t kPace = 1000;
  base::Bytes payload(4);
  for (std::uint32_t sequence = 0; sequence <= kSent; ++sequence) {
    if (sequence % kPace == 0 || sequence == kSent) {
      ASSERT_TRUE(kernel_caught_up(tun.name(), before, sequence)) << "the reader stopped at " << sequence;
      if (sequence == kSent) break;
    }
    payload.clear();
    base::ByteWriter(payload).put_u32be(sequence);
    ASSERT_TRUE(local.send_to("10.201.2.2", 5000, payload));
  }
  const TransmitCounts after = transmit_counts(tun.name());
  ASSERT_EQ(after.dropped - before.dropped, 0u) << "the kernel's queue dropped first";
  ASSERT_EQ(after.read - before.read, kSent);

  std::vector<std::uint32_t> queued;
  auto take = [&](asio::error_code ec, TunPacket packet) {
    if (!ec) queued.push_back(sequence_of(packet));
  };
  while (tun.inbound().try_receive(take)) {
  }
  ASSERT_EQ(queued.size(), kTunQueueCapacity);
  for (std::uint32_t i = 0; i < queued.size(); ++i) {
    if (queued[i] != i) FAIL() << "packet " << i << " is " << queued[i];
  }

  payload.clear();
  base::ByteWriter(payload).put_u32be(kSent);
  ASSERT_TRUE(local.send_to("10.201.2.2", 5000, payload));
  auto [ec, packet] = receive(loop.executor(), tun.inbound());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(sequence_of(packet), kSent);
}

}  // namespace
}  // namespace vorn::platform
