#include <gtest/gtest.h>

#include "base/bytes.hpp"

namespace vorn::base {
namespace {

TEST(ByteReader, ReadsBothByteOrdersAndNeverPastTheEnd) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteReader r(data);
  std::uint16_t be = 0, le = 0;
  ASSERT_TRUE(r.get_u16be(be));
  ASSERT_TRUE(r.get_u16le(le));
  EXPECT_EQ(be, 0x0102);
  EXPECT_EQ(le, 0x0403);
  std::uint32_t too_wide = 0;
  EXPECT_FALSE(r.get_u32be(too_wide));
  EXPECT_EQ(r.remaining(), 1u) << "a failed read must not move the cursor";
  ByteSpan view;
  EXPECT_FALSE(r.get_bytes(2, view));
  ASSERT_TRUE(r.get_bytes(1, view));
  EXPECT_EQ(view[0], 0x05);
  EXPECT_TRUE(r.empty());
}

TEST(ByteReader, LengthPrefixedBodyMustFit) {
  const Bytes ok = {0x00, 0x02, 0xAA, 0xBB, 0xCC};
  ByteReader r(ok);
  ByteReader body;
  ASSERT_TRUE(r.get_u16_prefixed(body));
  EXPECT_EQ(body.remaining(), 2u);
  EXPECT_EQ(r.remaining(), 1u);

  const Bytes short_body = {0x03, 0xAA, 0xBB};
  ByteReader s(short_body);
  EXPECT_FALSE(s.get_u8_prefixed(body));
  EXPECT_EQ(s.position(), 0u);
}

TEST(ByteWriter, PatchedLengthsAndOverflow) {
  Bytes out;
  ByteWriter w(out);
  w.put_u8(0x16);
  auto at = w.begin_length(2);
  w.put_u32be(0xDEADBEEF);
  w.put_u16le(0x0102);
  ASSERT_TRUE(w.patch_length(at, 2));
  EXPECT_EQ(out, (Bytes{0x16, 0x00, 0x06, 0xDE, 0xAD, 0xBE, 0xEF, 0x02, 0x01}));

  Bytes big;
  ByteWriter wb(big);
  auto at1 = wb.begin_length(1);
  wb.put_zeros(256);
  EXPECT_FALSE(wb.patch_length(at1, 1)) << "256 bytes do not fit a one-byte length";
}

}  // namespace
}  // namespace vorn::base
