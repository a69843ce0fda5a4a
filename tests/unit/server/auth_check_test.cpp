// The authentication message check: users, timestamps at and past the skew
// on both sides, and malformed messages (wrong version, trailer, mask).
#include <gtest/gtest.h>

#include "cloak/auth_message.hpp"
#include "server/auth_check.hpp"
#include "server_fixture.hpp"

namespace vorn::server {
namespace {

using std::chrono::seconds;
// The skew test spells this instant out again as 1800000000 inside its expected error text, so the
// two must change together.
const std::chrono::system_clock::time_point kNow{seconds(1'800'000'000)};

// Byte i is 0x5a + 7 * i cut to eight bits: 0x5a, 0x61, and so on, wrapping at i = 24, where 258
// becomes 0x02. No two of the 32 bytes are equal, so using the wrong mask byte for a position
// changes the result.
std::array<std::uint8_t, 32> mask() {
  std::array<std::uint8_t, 32> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0x5a + 7 * i);
  return m;
}

cloak::AuthMessage masked_message(const crypto::Uuid& uuid, std::chrono::system_clock::time_point at) {
  auto message = cloak::build_auth_message(uuid, at);
  cloak::mask_auth_message(message, mask());
  return message;
}

// The order matters, because a successful check yields the position in this list: kUsers[1] has to
// come back as 1.
const std::vector<crypto::Uuid> kUsers = {*crypto::parse_uuid("00112233445566778899aabbccddeeff"),
                                          fixture::user_uuid()};

TEST(AuthCheck, TimestampWithinSkewOnEitherSideIsAccepted) {
  // 120 seconds is exactly the skew passed in, so the limit itself is still accepted on both
  // sides.
  for (auto offset : {seconds(0), seconds(120), seconds(-120)}) {
    auto result = check_auth_message(masked_message(kUsers[1], kNow + offset), mask(), kUsers, kNow, 120);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, 1u);
  }
}

TEST(AuthCheck, TimestampPastSkewIsRefusedWithBothTimes) {
  // One second past the limit is the first refused value. The record times in the text become
  // 1800000121 and 1799999879.
  for (auto offset : {seconds(121), seconds(-121)}) {
    auto result = check_auth_message(masked_message(kUsers[0], kNow + offset), mask(), kUsers, kNow, 120);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "timestamp outside allowed skew: record=" + std::to_string(1'800'000'000 + offset.count()) +
                  " server=1800000000 skew=120s");
  }
}

TEST(AuthCheck, UnknownUserIsRefused) {
  auto result = check_auth_message(masked_message(*crypto::parse_uuid("ffeeddccbbaa99887766554433221100"), kNow),
                                   mask(), kUsers, kNow, 120);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unknown UUID");
}

TEST(AuthCheck, MalformedMessagesAreRefused) {
  auto wrong_version = masked_message(kUsers[0], kNow);
  // The byte is altered after masking, so the check meets the damage only once it has unmasked the
  // message.
  wrong_version[0] ^= 0x03;
  auto wrong_trailer = masked_message(kUsers[0], kNow);
  wrong_trailer[25] ^= 0x01;
  for (const auto& message : {wrong_version, wrong_trailer}) {
    auto result = check_auth_message(message, mask(), kUsers, kNow, 120);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AuthError::Kind::Malformed);
  }
  // Keying material of another session unmasks to garbage.
  auto other_mask = mask();
  other_mask[0] ^= 0xff;
  EXPECT_FALSE(check_auth_message(masked_message(kUsers[0], kNow), other_mask, kUsers, kNow, 120));
  // Too little keying material cannot unmask the message at all.
  EXPECT_FALSE(
      check_auth_message(masked_message(kUsers[0], kNow), base::ByteSpan(mask()).first(25), kUsers, kNow, 120));
}

TEST(AuthCheck, HugeTimestampIsOutsideAnySkew) {
  auto message = cloak::build_auth_message(kUsers[0], kNow);
  // Bytes 17 to 24 hold the timestamp. They are set before masking so that the check recovers
  // eight 0xff bytes, while version and trailer stay valid and only the time can be at fault.
  for (std::size_t i = 17; i < 25; ++i) message[i] = 0xff;
  cloak::mask_auth_message(message, mask());
  // 86400 is the largest skew the server configuration accepts, so no permitted setting lets this
  // timestamp through.
  auto result = check_auth_message(message, mask(), kUsers, kNow, 86400);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AuthError::Kind::TimestampSkew);
}

}  // namespace
}  // namespace vorn::server
