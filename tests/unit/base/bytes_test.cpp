/*
 * Checks byte order and bounds in ByteReader and ByteWriter against literal byte lists. The reader
 * tests move one cursor through fixed data, so a step relies on what the earlier steps consumed,
 * and failed reads are followed by a check that the cursor stayed put. The writer appends to a
 * Bytes the test owns, which is then compared whole.
 */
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
  // Two 16-bit reads took four of the five bytes, so a four-byte read must fail here with one byte
  // left.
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

  // The prefix promises three bytes and two follow; position 0 shows that the prefix byte is given
  // back too.
  const Bytes short_body = {0x03, 0xAA, 0xBB};
  ByteReader s(short_body);
  EXPECT_FALSE(s.get_u8_prefixed(body));
  EXPECT_EQ(s.position(), 0u);
}

// Handshake message lengths are 24-bit: every byte must land in its place,
// and a short read must leave the cursor alone.
TEST(ByteReader, TwentyFourBitNumbersBothWays) {
  Bytes out;
  ByteWriter w(out);
  w.put_u24be(0x0A0B0C);
  w.put_u24be(0xFFFFFF);
  w.put_u8(0x01);
  EXPECT_EQ(out, (Bytes{0x0A, 0x0B, 0x0C, 0xFF, 0xFF, 0xFF, 0x01}));

  ByteReader r(out);
  std::uint32_t v = 0;
  ASSERT_TRUE(r.get_u24be(v));
  EXPECT_EQ(v, 0x0A0B0Cu);
  ASSERT_TRUE(r.get_u24be(v));
  EXPECT_EQ(v, 0xFFFFFFu);
  // The 7 is a marker: a failed read must leave the output untouched as well.
  v = 7;
  EXPECT_FALSE(r.get_u24be(v));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(r.remaining(), 1u) << "a failed read must not move the cursor";
}

TEST(ByteWriter, PatchedLengthsAndOverflow) {
  Bytes out;
  ByteWriter w(out);
  w.put_u8(0x16);
  auto at = w.begin_length(2);
  // Four bytes plus two make the patched length 6, stored high byte first as 00 06.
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
