// Reality mode: our own TLS 1.3 serving handshake. The ServerHello session id
// carries the signal that proves the reality key; the transcript holds the
// ServerHello as if it echoed the client's session id. The encrypted flight
// copies the masquerade origin's (its chain, a signature of its size) once
// that was read; before, no certificate is sent. Optionally one
// HelloRetryRequest in the tunnel's 4-byte form first.
// Anything but the tunnel client's hello may be handed on unanswered.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/veil_tls_stream.hpp"
#include "crypto/secret.hpp"
#include "server/handshake_error.hpp"
#include "server/hello_gate.hpp"
#include "server/replay_cache.hpp"
#include "server/origin_flight.hpp"

namespace vorn::server {

struct RealitySettings {
  crypto::SecretArray<32> private_key;
  bool hello_retry_request = false;
  // The suite to pick when the client offers it; otherwise the origin's
  // choice, or the client's first.
  std::optional<cloak::CipherSuite> preferred_suite;
  // The masquerade origin's flight to copy; none, or none read yet: the
  // flight is EncryptedExtensions and Finished alone.
  std::shared_ptr<const OriginFlightHolder> origin_flight;
};

// With `passthrough`, a first record that is not the tunnel client's own
// ClientHello, or one seen before, gets no answer: the socket and the bytes
// read land there, and the result is an error saying so. Without it such a
// replay is closed unanswered. `replay`: the hellos answered so far; unset,
// none is remembered.
asio::awaitable<base::Result<cloak::VeilTlsStream, HandshakeError>> accept_reality(
    asio::ip::tcp::socket socket, const RealitySettings& settings, std::optional<Passthrough>* passthrough = nullptr,
    ReplayCache* replay = nullptr);

}  // namespace vorn::server
