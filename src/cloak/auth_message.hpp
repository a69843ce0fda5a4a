// The 26-byte authentication message the client sends as its first
// application data: version, UUID, Unix time (little-endian), a zero byte,
// XOR-masked with the keying material exported from this TLS session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "base/bytes.hpp"
#include "crypto/uuid.hpp"

namespace vorn::cloak {

inline constexpr std::size_t kAuthMessageSize = 26;
using AuthMessage = std::array<std::uint8_t, kAuthMessageSize>;

// Unmasked; a clock before 1970 gives time 0.
AuthMessage build_auth_message(const crypto::Uuid& uuid, std::chrono::system_clock::time_point now);
// XORs byte i with mask[i]; the mask has at least 26 bytes (32 exported).
void mask_auth_message(AuthMessage& message, base::ByteSpan mask);

}  // namespace vorn::cloak
