// Handing a connected socket to another io_context: the connection carries
// on there, both ways, and the old handle is left closed.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/socket_handover.hpp"

namespace vorn::platform {
namespace {

using asio::ip::tcp;

TEST(SocketHandOver, TheConnectionCarriesOnUnderTheOtherContext) {
  asio::io_context first, second;
  tcp::acceptor acceptor(first, {asio::ip::address_v4::loopback(), 0});
  tcp::socket peer(first);
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  // In use under the first context before it changes hands.
  asio::write(peer, asio::buffer(std::string_view("before")));
  std::array<char, 6> early{};
  asio::read(accepted, asio::buffer(early));
  ASSERT_EQ(std::string(early.data(), early.size()), "before");

  auto moved = hand_over_socket(accepted, second.get_executor());
#ifdef _WIN32
  if (!moved) {  // a system that cannot release a socket: it stays where it was, open
    ASSERT_TRUE(accepted.is_open());
    asio::write(accepted, asio::buffer(std::string_view("still")));
    std::array<char, 5> back{};
    asio::read(peer, asio::buffer(back));
    EXPECT_EQ(std::string(back.data(), back.size()), "still");
    return;
  }
#endif
  ASSERT_TRUE(moved);
  EXPECT_FALSE(accepted.is_open());
  EXPECT_TRUE(moved->get_executor() == asio::any_io_executor(second.get_executor()));

  // An asynchronous read completes through the second context alone.
  std::array<char, 5> got{};
  std::size_t n = 0;
  asio::async_read(*moved, asio::buffer(got), [&](asio::error_code e, std::size_t k) {
    EXPECT_FALSE(e) << e.message();
    n = k;
  });
  asio::write(peer, asio::buffer(std::string_view("after")));
  second.run();
  EXPECT_EQ(std::string(got.data(), n), "after");

  asio::write(*moved, asio::buffer(std::string_view("back")));
  moved->shutdown(tcp::socket::shutdown_send);
  std::string echoed;
  std::array<char, 16> buf{};
  asio::error_code ec;
  for (;;) {
    const std::size_t k = peer.read_some(asio::buffer(buf), ec);
    echoed.append(buf.data(), k);
    if (ec) break;
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(echoed, "back");
}

}  // namespace
}  // namespace vorn::platform
