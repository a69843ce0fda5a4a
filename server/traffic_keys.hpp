// Record protectors from TLS 1.3 traffic secrets (RFC 8446 section 7.3), and
// the server's own handshake error, shared by both serving handshakes.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/record_protector.hpp"
#include "crypto/secret.hpp"

namespace vorn::server {

// A failed serving handshake, as one display text.
struct HandshakeError {
  std::string text;
  const std::string& message() const { return text; }
};

std::optional<cloak::RecordProtector> protector_for_secret(cloak::CipherSuite suite, const crypto::SecretBytes& secret);

// Writes all bytes or fails with the socket's error text.
asio::awaitable<base::Status<HandshakeError>> send_all(asio::ip::tcp::socket& socket, base::ByteSpan bytes);

}  // namespace vorn::server
