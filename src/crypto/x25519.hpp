// X25519 key agreement (RFC 7748): key pair generation from the system
// random source and the shared secret. An all-zero result (a low-order peer
// key) is refused, as the handshake must treat it as a failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"

namespace vorn::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

struct X25519KeyPair {
  SecretArray<kX25519KeySize> private_key;
  std::array<std::uint8_t, kX25519KeySize> public_key{};
};

X25519KeyPair generate_x25519();
// Public key for a given private key (clamped by the operation).
std::optional<std::array<std::uint8_t, kX25519KeySize>> x25519_public_key(base::ByteSpan private_key);
std::optional<SecretArray<kX25519KeySize>> x25519_shared(base::ByteSpan private_key, base::ByteSpan peer_public);

}  // namespace vorn::crypto
