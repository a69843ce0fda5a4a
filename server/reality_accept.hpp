// Reality mode: our own TLS 1.3 serving handshake. The ServerHello session id
// carries the signal that proves the reality key; the transcript holds the
// ServerHello as if it echoed the client's session id. No certificate is
// sent. Optionally one HelloRetryRequest in the tunnel's 4-byte form first.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "cloak/veil_tls_stream.hpp"
#include "crypto/secret.hpp"
#include "server/traffic_keys.hpp"

namespace vorn::server {

struct RealitySettings {
  crypto::SecretArray<32> private_key;
  bool hello_retry_request = false;
  // The suite to pick when the client offers it; otherwise the client's first.
  std::optional<cloak::CipherSuite> preferred_suite;
};

asio::awaitable<base::Result<cloak::VeilTlsStream, HandshakeError>> accept_reality(asio::ip::tcp::socket socket,
                                                                                  const RealitySettings& settings);

}  // namespace vorn::server
