// Certificate checks for the TLS client: path validation of a DER chain for
// a host name (against the system roots or one trust anchor), and the
// end-entity key's signature over the TLS 1.3 CertificateVerify content.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace vorn::crypto {

// nullopt when the chain (end-entity first) is valid for `host`; otherwise
// the verifier's message. With `trust_anchor` set, that DER certificate is
// the only trusted one (it may be the end-entity itself).
std::optional<std::string> verify_certificate_chain(std::span<const base::Bytes> chain, std::string_view host,
                                                    const std::optional<base::Bytes>& trust_anchor);

// Checks `signature` by the public key of `certificate_der` over `message`
// with a TLS 1.3 signature scheme (ECDSA or RSA-PSS with SHA-2, Ed25519).
// nullopt when valid; otherwise why not.
std::optional<std::string> verify_tls13_signature(base::ByteSpan certificate_der, std::uint16_t scheme,
                                                  base::ByteSpan message, base::ByteSpan signature);

}  // namespace vorn::crypto
