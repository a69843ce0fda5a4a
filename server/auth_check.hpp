// Serving side of transport authentication: unmasks the 26-byte message with
// the session's exported keying material and checks version, user and
// timestamp. Comparisons with user ids take the same time for every user.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/uuid.hpp"

namespace vorn::server {

// Why an authentication message was refused.
struct AuthError {
  enum class Kind : std::uint8_t { Malformed, UnknownUuid, TimestampSkew };
  Kind kind = Kind::Malformed;
  std::int64_t record_time = 0;
  std::int64_t server_time = 0;
  std::uint64_t skew = 0;

  std::string message() const;
};

// Index into `users` of the authenticated user.
base::Result<std::size_t, AuthError> check_auth_message(base::ByteSpan masked, base::ByteSpan exported_keying_material,
                                                        std::span<const crypto::Uuid> users,
                                                        std::chrono::system_clock::time_point now,
                                                        std::uint64_t skew_secs);

}  // namespace vorn::server
