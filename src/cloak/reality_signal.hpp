// The reality server signal: the first 16 bytes of the ServerHello session
// id, an HMAC keyed from X25519(client key share, server reality key), by
// which a server proves it holds the configured key.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/veil_tls_error.hpp"

namespace vorn::cloak {

inline constexpr std::size_t kRealitySignalSize = 16;

// The signal for `session_id` (its first 16 bytes are ignored) from the
// X25519 shared secret both sides can compute.
std::array<std::uint8_t, kRealitySignalSize> reality_signal(base::ByteSpan client_random, base::ByteSpan shared_secret,
                                                            base::ByteSpan session_id);

// Checks the server's session id with the client's key-share private key.
base::Status<VeilTlsError> check_reality_signal(base::ByteSpan client_random, base::ByteSpan private_key,
                                                base::ByteSpan reality_public_key, base::ByteSpan session_id);

}  // namespace vorn::cloak
