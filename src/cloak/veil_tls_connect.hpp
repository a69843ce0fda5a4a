// veil_tls_connect: the client side of the camouflaged TLS 1.3 handshake on
// a connected socket (X25519, the three TLS 1.3 suites, at most one
// HelloRetryRequest, standard or reality server authentication, exporter).
// No resumption, early data, key update or renegotiation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/veil_tls_error.hpp"
#include "cloak/veil_tls_stream.hpp"

namespace vorn::cloak {

struct ExporterRequest {
  std::string label;
  std::string context;
  std::size_t length = 32;
};

// The per-handshake values that are normally drawn from the random source.
// Fixing them makes the bytes on the wire reproducible, which only tests
// want; a real dial leaves VeilTlsConfig::fixed_inputs unset.
struct HandshakeInputs {
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> session_id{};         // reality mode sends zeros regardless
  std::array<std::uint8_t, 32> private_key{};        // X25519, first ClientHello
  std::array<std::uint8_t, 32> retry_private_key{};  // X25519, after a HelloRetryRequest
};

struct VeilTlsConfig {
  std::string server_name;
  std::optional<base::Bytes> trusted_certificate;  // DER; the only anchor when set
  std::optional<ExporterRequest> exporter;
  bool verify = false;
  bool reality = false;
  std::array<std::uint8_t, 32> reality_public_key{};
  std::optional<HandshakeInputs> fixed_inputs;
};

asio::awaitable<base::Result<VeilTlsStream, VeilTlsError>> veil_tls_connect(asio::ip::tcp::socket socket,
                                                                            VeilTlsConfig config);

}  // namespace vorn::cloak
