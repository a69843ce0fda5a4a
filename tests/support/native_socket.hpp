// The little of each system's socket interface the tests use beyond Asio,
// kept here so the suites themselves build unchanged for Windows.
#pragma once

#include <asio/detail/socket_option.hpp>
#include <asio/ip/tcp.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif

namespace vorn::test {

#ifdef _WIN32
// Windows 10 numbers; MinGW's headers do not name them yet.
inline constexpr int kTcpKeepIdle = 3;
inline constexpr int kTcpKeepInterval = 17;
#else
inline constexpr int kTcpKeepIdle = TCP_KEEPIDLE;
inline constexpr int kTcpKeepInterval = TCP_KEEPINTVL;
#endif

// Keep-alive idle time and probe interval, in whole seconds.
using TcpKeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, kTcpKeepIdle>;
using TcpKeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, kTcpKeepInterval>;

inline void close_native_socket(asio::ip::tcp::socket::native_handle_type s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// Ends both directions under whoever else is using the socket, as a lost
// connection would.
inline void shutdown_native_socket(asio::ip::tcp::socket::native_handle_type s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

// A library that writes to a socket with plain write() (OpenSSL) must not
// end the test process with SIGPIPE when the peer has hung up; Windows has
// no such signal.
inline void ignore_sigpipe() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace vorn::test
