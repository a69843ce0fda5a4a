// The Linux socket owners against sockets of this process and of a child
// program, in the test's own network namespace.
#include "platform/socket_owner.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "child_process.hpp"

namespace vorn::platform {
namespace {

using asio::ip::address_v4;
using asio::ip::address_v6;
using asio::ip::tcp;
using asio::ip::udp;

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

struct Query {
  const char* what;
  asio::ip::address ip;
  std::uint16_t port;
  std::optional<std::uint32_t> owner;
};

void expect_owners(const std::vector<Query>& queries) {
  for (const auto& q : queries) EXPECT_EQ(socket_owner_pid(q.ip, q.port), q.owner) << q.what;
}

TEST(SocketOwner, SocketsOfThisProcess) {
  asio::io_context io;
  tcp::acceptor listener4(io, {address_v4::loopback(), 0});
  tcp::socket client4(io);
  client4.connect(listener4.local_endpoint());
  tcp::socket server4 = listener4.accept();
  tcp::acceptor listener6(io, {address_v6::loopback(), 0});
  tcp::socket client6(io);
  client6.connect(listener6.local_endpoint());
  udp::socket udp4(io, {address_v4::loopback(), 0});
  udp::socket udp6(io, {address_v6::loopback(), 0});

  expect_owners({
      {"tcp connected", client4.local_endpoint().address(), client4.local_endpoint().port(), self()},
      {"tcp accepted", server4.local_endpoint().address(), server4.local_endpoint().port(), self()},
      {"tcp ::1 connected", client6.local_endpoint().address(), client6.local_endpoint().port(), self()},
      {"udp bound", udp4.local_endpoint().address(), udp4.local_endpoint().port(), self()},
      {"udp ::1 bound", udp6.local_endpoint().address(), udp6.local_endpoint().port(), self()},
  });
  EXPECT_EQ(process_executable_name(self()), VORN_TEST_EXE_NAME);
}

// As a TUN flow shows it: the packet's source address, which the socket's
// row carries only as the unspecified address.
TEST(SocketOwner, SocketBoundToEveryAddressOwnsItsPortOnEach) {
  asio::io_context io;
  udp::socket any4(io, {address_v4::any(), 0});
  udp::socket any6(io, udp::v6());
  any6.set_option(asio::ip::v6_only(true));
  any6.bind({address_v6::any(), 0});
  const auto port4 = any4.local_endpoint().port();
  const auto port6 = any6.local_endpoint().port();

  expect_owners({
      {"0.0.0.0 from the TUN address", ip("10.7.0.2"), port4, self()},
      {"0.0.0.0 from loopback", ip("127.0.0.1"), port4, self()},
      {":: from a TUN address", ip("fd00::2"), port6, self()},
      {"0.0.0.0 asked as IPv6", ip("fd00::2"), port4, std::nullopt},
  });
}

// By both ends, as a captured flow knows them: the connected TCP socket,
// the UDP socket a datagram from that end would reach (bound to one address
// or to all), and nothing for a pair no socket has.
TEST(SocketOwner, ByBothEnds) {
  asio::io_context io;
  tcp::acceptor listener(io, {address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket server = listener.accept();
  udp::socket bound(io, {address_v4::loopback(), 0});
  udp::socket any(io, {address_v4::any(), 0});
  const auto c = client.local_endpoint();
  const auto l = listener.local_endpoint();
  struct Case {
    const char* what;
    asio::ip::address local;
    std::uint16_t port;
    asio::ip::address remote;
    std::uint16_t remote_port;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {"tcp connected", c.address(), c.port(), l.address(), l.port(), self()},
      {"tcp accepted", l.address(), l.port(), c.address(), c.port(), self()},
      {"udp bound", bound.local_endpoint().address(), bound.local_endpoint().port(), ip("127.0.0.9"), 5000, self()},
      {"udp on every address", ip("127.0.0.1"), any.local_endpoint().port(), ip("127.0.0.9"), 5000, self()},
      {"no such pair", c.address(), static_cast<std::uint16_t>(c.port() ^ 1), l.address(), 1, std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(socket_owner_pid(k.local, k.port, k.remote, k.remote_port), k.owner) << k.what;
}

TEST(SocketOwner, SocketsOfAChildProgram) {
  test::ChildProcess holder({VORN_SOCKET_HOLDER, "tcp4-loopback", "udp6-loopback", "tcp4-any"});
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto line = holder.out_line();
    ASSERT_TRUE(line) << "the holder printed no port";
    ports.push_back(static_cast<std::uint16_t>(std::stoul(*line)));
  }
  const auto child = static_cast<std::uint32_t>(holder.pid());
  // Our own socket with the exact address on the port of the child's
  // listener on every address: exact rows win over wildcard ones, across
  // the TCP and UDP tables.
  asio::io_context io;
  udp::socket ours(io, {address_v4::loopback(), ports[2]});

  expect_owners({
      {"child's tcp listener", ip("127.0.0.1"), ports[0], child},
      {"child's udp ::1", ip("::1"), ports[1], child},
      {"child's tcp on 0.0.0.0 under our exact udp", ip("127.0.0.1"), ports[2], self()},
      {"child's tcp on 0.0.0.0 from elsewhere", ip("127.0.0.2"), ports[2], child},
  });
  EXPECT_EQ(process_executable_name(child), "Socket-Holder.BIN");

  holder.kill();
  expect_owners({{"ended child's listener", ip("127.0.0.1"), ports[0], std::nullopt}});
  EXPECT_EQ(process_executable_name(child), std::nullopt);
}

TEST(SocketOwner, SocketsOfNobody) {
  asio::io_context io;
  std::uint16_t freed = 0;
  {
    udp::socket gone(io, {address_v4::loopback(), 0});
    freed = gone.local_endpoint().port();
  }
  // The side that closes first keeps a time-wait row, which no process owns.
  tcp::endpoint closed;
  {
    tcp::acceptor listener(io, {address_v4::loopback(), 0});
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();
    closed = client.local_endpoint();
    client.close();
    server.close();
  }

  expect_owners({
      {"freed udp port", ip("127.0.0.1"), freed, std::nullopt},
      {"closed tcp connection", closed.address(), closed.port(), std::nullopt},
  });
  EXPECT_EQ(process_executable_name(0x7fffffff), std::nullopt);  // above any pid_max

  // Nor does that row hide a live socket at the same address and port.
  udp::socket live(io, {closed.address(), closed.port()});
  expect_owners({{"udp behind a closed tcp connection", closed.address(), closed.port(), self()}});
}

}  // namespace
}  // namespace vorn::platform
