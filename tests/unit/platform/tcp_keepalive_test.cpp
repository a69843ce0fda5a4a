// The keep-alive backend of either system reports a failure instead of
// losing it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "platform/tcp_keepalive.hpp"

namespace vorn::platform {
namespace {

TEST(TcpKeepalive, ClosedSocketReportsTheError) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  s.close();
  // No descriptor any more: the failure comes back instead of being lost.
  EXPECT_TRUE(set_tcp_keepalive(s, std::chrono::milliseconds(25000), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vorn::platform
