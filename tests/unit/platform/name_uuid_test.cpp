// Name-based UUIDs against values from an independent implementation
// (Python's uuid.uuid5 and hashlib.sha1), block edges of SHA-1 included.
#include "platform/name_uuid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::platform {
namespace {

std::string hex(const std::array<std::uint8_t, 20>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

TEST(Sha1, MatchesKnownDigestsAcrossBlockEdges) {
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1(std::string(55, 'a'))), "c1c8bbdc22796e28c0e15163d20899b65621d65a");  // one block
  EXPECT_EQ(hex(sha1(std::string(64, 'a'))), "0098ba824b5c16427bd7a1122a5a442a25ec644d");  // two
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The same name always gives the same GUID, another name another one, and
// the bytes are a version 5 UUID of the RFC's variant.
TEST(NameUuid, IsStablePerNameAndMarkedVersion5) {
  EXPECT_EQ(uuid_text(name_uuid(kAdapterNamespace, "VeilNet")), "34718935-265a-57d6-a3f6-39b27d96150c");
  EXPECT_EQ(uuid_text(name_uuid(kAdapterNamespace, "vorn")), "632d7850-68db-5e1e-8d56-b6571d1a371b");
  EXPECT_EQ(uuid_text(name_uuid(kAdapterNamespace, "Jörg Müller Tunnel")), "c499b209-61db-5be8-8c39-e5f7416f8b17");
}

}  // namespace
}  // namespace vorn::platform
