// The Windows keep-alive backend (SIO_KEEPALIVE_VALS), read back through the
// socket options Windows 10 offers for the same values.
#include <gtest/gtest.h>

#include "platform/tcp_keepalive.hpp"
#include "support/loopback.hpp"
#include "support/native_socket.hpp"
#include "support/wine.hpp"

namespace vorn::platform {
namespace {

TEST(TcpKeepalive, IdleAndIntervalReachTheSocket) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds idle, interval;
    int want_idle;      // seconds
    int want_interval;  // seconds; a zero interval means Windows' own one second
  } cases[] = {
      {milliseconds(25000), milliseconds(0), 25, 1},
      {milliseconds(2000), milliseconds(10000), 2, 10},
  };
  for (const auto& c : cases) {
    vorn::test::LoopbackPair net;
    asio::socket_base::keep_alive on;
    net.client.get_option(on);
    ASSERT_FALSE(on.value());
    EXPECT_FALSE(set_tcp_keepalive(net.client, c.idle, c.interval));
    net.client.get_option(on);
    EXPECT_TRUE(on.value());
    if (vorn::test::running_under_wine()) continue;
    vorn::test::TcpKeepIdle idle;
    vorn::test::TcpKeepInterval interval;
    net.client.get_option(idle);
    net.client.get_option(interval);
    EXPECT_EQ(idle.value(), c.want_idle);
    EXPECT_EQ(interval.value(), c.want_interval);
  }
  if (vorn::test::running_under_wine())
    GTEST_SKIP() << "Wine cannot read keep-alive idle and interval back: only SO_KEEPALIVE was checked";
}

}  // namespace
}  // namespace vorn::platform
