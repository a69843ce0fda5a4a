// The smoothed round trip the system's TCP reports for a connected loopback
// pair, and nothing for a socket that has no connection.
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/tcp_info.hpp"
#include "support/loopback.hpp"
#include "support/wine.hpp"

namespace vorn::platform {
namespace {

TEST(TcpRoundTrip, ConnectedLoopbackPairHasAPlausibleOne) {
  vorn::test::LoopbackPair net;
  // A few round trips, so the estimate rests on data as well as the handshake.
  char byte = 'x';
  for (int i = 0; i < 8; ++i) {
    asio::write(net.client, asio::buffer(&byte, 1));
    asio::read(net.server, asio::buffer(&byte, 1));
    asio::write(net.server, asio::buffer(&byte, 1));
    asio::read(net.client, asio::buffer(&byte, 1));
  }
  const auto rtt = tcp_round_trip(net.client);
  if (!rtt && vorn::test::running_under_wine()) GTEST_SKIP() << "Wine does not report TCP's round trip";
  ASSERT_TRUE(rtt.has_value());
  EXPECT_GT(rtt->count(), 0);
  EXPECT_LT(*rtt, std::chrono::seconds(1)) << rtt->count() << " us on loopback";
}

TEST(TcpRoundTrip, SocketWithoutConnectionHasNone) {
  asio::io_context io;
  asio::ip::tcp::socket never(io);
  EXPECT_EQ(tcp_round_trip(never), std::nullopt) << "not opened";
  asio::ip::tcp::socket closed(io);
  closed.open(asio::ip::tcp::v4());
  closed.close();
  EXPECT_EQ(tcp_round_trip(closed), std::nullopt) << "closed";
}

}  // namespace
}  // namespace vorn::platform
