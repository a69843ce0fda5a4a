// A socket kept from children is not inherited by a program this process
// starts: the system's flag read back, on a listener and a UDP socket as
// the client opens them.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/socket_inheritance.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace vorn::platform {
namespace {

// Whether a child process would get the socket.
template <typename Socket>
bool inherited(Socket& socket) {
#ifdef _WIN32
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  return (::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

TEST(SocketInheritance, KeptSocketsAreNotInherited) {
  asio::io_context io;
  asio::error_code ec;
  asio::ip::tcp::acceptor listener(io);
  listener.open(asio::ip::tcp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::ip::udp::socket datagrams(io);
  datagrams.open(asio::ip::udp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();

  keep_from_children(listener, ec);
  ASSERT_FALSE(ec) << ec.message();
  keep_from_children(datagrams, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(inherited(listener));
  EXPECT_FALSE(inherited(datagrams));
  // Still a working socket.
  listener.bind({asio::ip::address_v4::loopback(), 0}, ec);
  EXPECT_FALSE(ec) << ec.message();
  listener.listen(asio::socket_base::max_listen_connections, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace vorn::platform
