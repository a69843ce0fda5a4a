// connect_transport: TCP connect with the tunnel's socket options, the
// camouflaged handshake with an exporter request, and the masked
// authentication message. The result is handed whole to the multiplexer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "cloak/transport_error.hpp"
#include "cloak/veil_tls_stream.hpp"
#include "crypto/uuid.hpp"

namespace vorn::cloak {

enum class CertificateMode : std::uint8_t { BuiltInRoots, TrustedCertificate, None };

struct TransportParams {
  asio::ip::tcp::endpoint server;
  std::string server_name;  // sni, or masquerade_domain in reality mode
  crypto::Uuid uuid{};
  CertificateMode certificate_mode = CertificateMode::None;
  std::optional<base::Bytes> trusted_certificate;  // DER, for TrustedCertificate
  bool reality = false;
  std::array<std::uint8_t, 32> reality_public_key{};
};

struct TunnelTransport {
  VeilTlsStream stream;
  asio::ip::tcp::endpoint peer;
  TransportParams params;
};

asio::awaitable<base::Result<TunnelTransport, TransportError>> connect_transport(TransportParams params,
                                                                                 const base::Clock& clock);

}  // namespace vorn::cloak
