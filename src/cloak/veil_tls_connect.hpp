// veil_tls_connect: the client side of the camouflaged TLS 1.3 handshake on
// a connected socket (X25519, the three TLS 1.3 suites, at most one
// HelloRetryRequest, standard or reality server authentication, exporter).
// It moves records between the socket and TlsClientHandshake, which decides.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "cloak/tls_client_handshake.hpp"
#include "cloak/veil_tls_error.hpp"
#include "cloak/veil_tls_stream.hpp"

namespace vorn::cloak {

asio::awaitable<base::Result<VeilTlsStream, VeilTlsError>> veil_tls_connect(asio::ip::tcp::socket socket,
                                                                            VeilTlsConfig config);

}  // namespace vorn::cloak
