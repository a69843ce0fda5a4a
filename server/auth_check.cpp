/*
 * Turns a masked message into a user index in three stages: unmask and parse, look up the user id,
 * then compare clocks. A stage runs only when the ones before it passed, so a timestamp error is
 * reported only for a known user. No state is kept between calls, and the current time comes in as
 * an argument.
 */
#include "server/auth_check.hpp"

#include "cloak/auth_message.hpp"
#include "crypto/constant_time.hpp"
#include "crypto/secret.hpp"

namespace vorn::server {

std::string AuthError::message() const {
  switch (kind) {
    case Kind::Malformed: return "malformed authentication message";
    case Kind::UnknownUuid: return "unknown UUID";
    case Kind::TimestampSkew:
      return "timestamp outside allowed skew: record=" + std::to_string(record_time) +
             " server=" + std::to_string(server_time) + " skew=" + std::to_string(skew) + "s";
  }
  return "authentication failed";
}

base::Result<std::size_t, AuthError> check_auth_message(base::ByteSpan masked, base::ByteSpan exported_keying_material,
                                                        std::span<const crypto::Uuid> users,
                                                        std::chrono::system_clock::time_point now,
                                                        std::uint64_t skew_secs) {
  if (masked.size() != cloak::kAuthMessageSize || exported_keying_material.size() < cloak::kAuthMessageSize)
    return base::fail(AuthError{AuthError::Kind::Malformed});
  crypto::SecretArray<cloak::kAuthMessageSize> plain;
  // XOR undoes the mask. Only the first 26 bytes of keying material are used, so a longer export
  // is accepted.
  for (std::size_t i = 0; i < cloak::kAuthMessageSize; ++i) plain.data()[i] = masked[i] ^ exported_keying_material[i];

  base::ByteReader r(plain.span());
  std::uint8_t version = 0, trailer = 0;
  crypto::Uuid uuid{};
  std::uint64_t timestamp = 0;
  // The fields take 1 + 16 + 8 + 1 = 26 bytes, the whole message.
  if (!r.get_u8(version) || !r.copy_bytes(uuid) || !r.get_u64le(timestamp) || !r.get_u8(trailer) || version != 0x01 ||
      trailer != 0x00)
    return base::fail(AuthError{AuthError::Kind::Malformed});

  // Every user is compared so the time taken does not tell which one matched.
  std::size_t match = users.size();
  for (std::size_t i = 0; i < users.size(); ++i) {
    const bool equal = crypto::equal_constant_time(uuid, users[i]);
    // users.size() stands for no match yet, and the first match sticks: with three users and the
    // id at both 1 and 2, match goes 3, 1, 1.
    match = equal && match == users.size() ? i : match;
  }
  crypto::wipe(uuid);
  if (match == users.size()) return base::fail(AuthError{AuthError::Kind::UnknownUuid});

  const auto server_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 counts as 0, which keeps both times non-negative so the subtractions below
  // cannot overflow.
  const std::int64_t server_time = server_secs < 0 ? 0 : server_secs;
  // A timestamp past the signed range cannot be within any skew.
  const bool representable = timestamp <= static_cast<std::uint64_t>(INT64_MAX);
  const std::int64_t record_time = representable ? static_cast<std::int64_t>(timestamp) : INT64_MAX;
  const std::uint64_t distance = record_time >= server_time ? static_cast<std::uint64_t>(record_time - server_time)
                                                            : static_cast<std::uint64_t>(server_time - record_time);
  // The limit is inclusive: with a skew of 90, a record time of 1000 passes at server time 1090
  // and fails at 1091.
  if (!representable || distance > skew_secs)
    return base::fail(AuthError{AuthError::Kind::TimestampSkew, record_time, server_time, skew_secs});
  return match;
}

}  // namespace vorn::server
