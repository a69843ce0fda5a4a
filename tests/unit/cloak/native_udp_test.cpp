// Native UDP packets: layout and size, the process-wide counter and nonce
// prefix, header and tamper rejection, and key separation between UUIDs.
#include <gtest/gtest.h>

#include <thread>

#include "cloak/native_udp.hpp"
#include "support/hex.hpp"

namespace vorn::cloak {
namespace {

using vorn::test::hex;

// The hyphenated lower-case spelling; the last test writes the same UUID in another way.
const char* kUuid = "6f1c2a4e-9b3d-4c8a-a1f0-2d7e5b9c3a10";
const base::Destination kTarget = base::Destination::ipv4(asio::ip::make_address_v4("127.0.0.1"));

// For valid UUIDs only, because the result is unwrapped unchecked. The test of a bad UUID calls
// derive_native_udp_key directly.
NativeUdpKey key_of(const char* uuid) { return std::move(derive_native_udp_key(uuid)).value(); }

// The 17 header bytes are 5 fixed ones, a 4-byte nonce prefix and an 8-byte counter, high byte
// first. Bytes 9 to 16 ending in 1, 2 after zeros give 1 * 256 + 2 = 258.
std::uint64_t counter_of(const base::Bytes& p) {
  std::uint64_t c = 0;
  for (int i = 9; i < 17; ++i) c = c << 8 | p[i];
  return c;
}

TEST(NativeUdp, PacketLayoutAndRoundTrip) {
  auto key = key_of(kUuid);
  base::Bytes payload = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  auto packet = seal_native_udp(key, 0x01020304, kTarget, 27015, payload);
  ASSERT_TRUE(packet);
  // Frame 4 + 5 + 2 + 2 + 10 = 23 bytes, plus 17 header and 16 tag bytes.
  ASSERT_EQ(packet->size(), 56u);
  EXPECT_EQ(hex(base::ByteSpan(*packet).first(5)), "515a525831");
  auto frame = open_native_udp(key, *packet);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->assoc_id, 0x01020304u);
  EXPECT_EQ(frame->target, kTarget);
  EXPECT_EQ(frame->port, 27015);
  EXPECT_EQ(frame->payload, payload);
  // The frame is not sent in clear.
  EXPECT_EQ(hex(*packet).find(hex(payload)), std::string::npos);
}

TEST(NativeUdp, CounterAdvancesUnderOnePrefixAcrossKeys) {
  auto a = key_of(kUuid);
  auto b = key_of("00000000000000000000000000000001");
  auto p1 = seal_native_udp(a, 1, kTarget, 1, {});
  auto p2 = seal_native_udp(a, 1, kTarget, 1, {});
  auto p3 = seal_native_udp(b, 1, kTarget, 1, {});
  ASSERT_TRUE(p1 && p2 && p3);
  // The step is exactly one because nothing else in the process seals between these calls. p3 uses
  // another key and still takes the next number, so the counter does not belong to a key.
  EXPECT_EQ(counter_of(*p2), counter_of(*p1) + 1);
  EXPECT_EQ(counter_of(*p3), counter_of(*p2) + 1);
  EXPECT_EQ(base::Bytes(p1->begin() + 5, p1->begin() + 9), base::Bytes(p2->begin() + 5, p2->begin() + 9));
  EXPECT_EQ(base::Bytes(p1->begin() + 5, p1->begin() + 9), base::Bytes(p3->begin() + 5, p3->begin() + 9));
}

TEST(NativeUdp, ConcurrentSealersNeverShareANonce) {
  auto key = key_of(kUuid);
  constexpr int kThreads = 4, kEach = 200;
  // Sized before the threads start, and each thread appends to its own slot, so no lock is needed.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      base::Bytes packet, plain;
      for (int i = 0; i < kEach; ++i) {
        // A failure just ends the thread early. It shows after the join as a slot with fewer than
        // 200 entries.
        if (!seal_native_udp_into(key, static_cast<std::uint32_t>(t), kTarget, 9, base::Bytes(32, 1), packet)) return;
        // Each sealed packet opens with the shared key, from any thread.
        if (!open_native_udp_into(key, packet, plain)) return;
        seen[t].push_back(counter_of(packet));
      }
    });
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (auto& s : seen) {
    EXPECT_EQ(s.size(), static_cast<std::size_t>(kEach));
    all.insert(all.end(), s.begin(), s.end());
  }
  // Sorting puts equal counters side by side, where adjacent_find would report them. The prefix is
  // shared by the whole process, so 800 different counters mean 800 different nonces.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(NativeUdp, OpeningRejects) {
  auto key = key_of(kUuid);
  auto good = std::move(seal_native_udp(key, 7, kTarget, 53, base::Bytes(10, 0x77))).value();
  const std::string header = "native UDP: invalid packet header", decrypt = "native UDP: decrypt failed";
  auto open_text = [&](const base::Bytes& p, const NativeUdpKey& k) {
    auto r = open_native_udp(k, p);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(open_text(good, key), "ok");
  auto v2 = good;
  v2[4] = '2';
  EXPECT_EQ(open_text(v2, key), header);
  auto magic = good;
  magic[0] = 'q';
  EXPECT_EQ(open_text(magic, key), header);
  // A header with nothing behind it still counts as a header error. Any bytes after it, as in the
  // next two cases, move the failure on to decryption.
  EXPECT_EQ(open_text(base::Bytes(good.begin(), good.begin() + 17), key), header);
  EXPECT_EQ(open_text(base::Bytes(good.begin(), good.begin() + 20), key), decrypt);
  // 32 bytes leave 15 after the header, one short of the 16-byte tag.
  EXPECT_EQ(open_text(base::Bytes(good.begin(), good.begin() + 32), key), decrypt);
  // Any flipped bit in the nonce, ciphertext or tag is caught.
  for (std::size_t at = 5; at < good.size(); ++at) {
    auto bad = good;
    bad[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    EXPECT_EQ(open_text(bad, key), decrypt) << at;
  }
  EXPECT_EQ(open_text(good, key_of("ffffffffffffffffffffffffffffffff")), decrypt);
}

TEST(NativeUdp, SealAndDeriveErrors) {
  auto key = key_of(kUuid);
  // 65507 is the largest payload of a UDP datagram over IPv4: 65535 less 20 bytes of IP header and
  // 8 of UDP header. One more byte is refused, and the limit itself must pass below.
  auto big = seal_native_udp(key, 1, kTarget, 1, base::Bytes(65508, 0));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "VFLOW datagram payload too large: 65508");
  auto bad_domain = seal_native_udp(key, 1, base::Destination::domain(""), 1, {});
  ASSERT_FALSE(bad_domain);
  EXPECT_EQ(bad_domain.error().message(), "invalid VFLOW domain length");
  EXPECT_TRUE(seal_native_udp(key, 1, kTarget, 1, base::Bytes(65507, 0)));
  auto bad_uuid = derive_native_udp_key("not-a-uuid");
  ASSERT_FALSE(bad_uuid);
  EXPECT_EQ(bad_uuid.error().message(), "invalid UUID: expected 32 hex chars (with or without hyphens)");
}

TEST(NativeUdp, KeyDependsOnlyOnTheUuidBytes) {
  // The same UUID written differently gives the same key.
  auto a = key_of("6F1C2A4E9B3D4C8AA1F02D7E5B9C3A10");
  // Sealing under one spelling and opening under the other proves the keys equal without comparing
  // key bytes.
  auto packet = seal_native_udp(a, 3, kTarget, 4, base::Bytes{1});
  ASSERT_TRUE(packet);
  EXPECT_TRUE(open_native_udp(key_of(kUuid), *packet));
}

}  // namespace
}  // namespace vorn::cloak
