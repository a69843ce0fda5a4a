// The server's own handshake error and the write that fails with it, shared
// by both serving handshakes.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace vorn::server {

// A failed serving handshake, as one display text.
struct HandshakeError {
  std::string text;
  const std::string& message() const { return text; }
};

// Writes all bytes or fails with the socket's error text.
asio::awaitable<base::Status<HandshakeError>> send_all(asio::ip::tcp::socket& socket, base::ByteSpan bytes);

}  // namespace vorn::server
