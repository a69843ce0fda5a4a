// The Unix keep-alive backend, read back through the kernel's own socket
// options on a loopback connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/tcp_keepalive.hpp"
#include "support/loopback.hpp"

namespace vorn::platform {
namespace {

int option(asio::ip::tcp::socket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(s.native_handle(), level, name, &value, &len) != 0) return -1;
  return value;
}

TEST(TcpKeepalive, IdleAndIntervalReachTheKernel) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds idle, interval;
    int want_idle;      // seconds
    int want_interval;  // seconds; 0: the system default stays
  } cases[] = {
      {milliseconds(25000), milliseconds(0), 25, 0},
      {milliseconds(1500), milliseconds(10000), 2, 10},  // whole seconds, rounded up
      {milliseconds(0), milliseconds(1), 1, 1},          // the kernel refuses zero
  };
  for (const auto& c : cases) {
    vorn::test::LoopbackPair net;
    const int default_interval = option(net.client, IPPROTO_TCP, TCP_KEEPINTVL);
    ASSERT_EQ(option(net.client, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_FALSE(set_tcp_keepalive(net.client, c.idle, c.interval));
    EXPECT_EQ(option(net.client, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(net.client, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle);
    EXPECT_EQ(option(net.client, IPPROTO_TCP, TCP_KEEPINTVL), c.want_interval ? c.want_interval : default_interval);
  }
}

}  // namespace
}  // namespace vorn::platform
