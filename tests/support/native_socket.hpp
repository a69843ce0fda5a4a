// The little of each system's socket interface the tests use beyond Asio,
// kept here so the suites themselves build unchanged for Windows.
#pragma once

#include <asio/detail/socket_option.hpp>
#include <asio/ip/tcp.hpp>
#include <stdexcept>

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

// The socket's own handle, taken from Asio for a library that does blocking
// I/O on it. Windows cannot detach a socket from Asio's completion port, so
// there the library gets a duplicate and Asio's handle is closed (the
// connection lives on in the duplicate).
inline asio::ip::tcp::socket::native_handle_type take_native_socket(asio::ip::tcp::socket& s) {
#ifdef _WIN32
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s.native_handle(), ::GetCurrentProcessId(), &info) != 0)
    throw std::runtime_error("WSADuplicateSocketW failed");
  SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  if (copy == INVALID_SOCKET) throw std::runtime_error("WSASocketW failed");
  s.close();
  return copy;
#else
  return s.release();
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
