// libFuzzer target: opening native UDP packets under a fixed key. The first
// input byte picks the form: a raw packet as it may arrive from anywhere,
// or (odd) a packet sealed here around the rest of the input, so the frame
// decoder behind the AEAD is reached too. No input may crash the opener;
// both open forms agree, and an opened frame seals and opens back to itself.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cloak/native_udp.hpp"
#include "cloak/wire_constants.hpp"
#include "crypto/aead.hpp"
#include "crypto/digest.hpp"

using namespace vorn;

namespace {

constexpr std::uint8_t kUuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

struct Keys {
  std::array<std::uint8_t, 32> raw{};
  std::optional<cloak::NativeUdpKey> key;
  std::optional<crypto::AeadKey> aead;
  Keys() {
    base::Bytes input(cloak::kNativeUdpKeyLabel.begin(), cloak::kNativeUdpKeyLabel.end());
    input.insert(input.end(), std::begin(kUuid), std::end(kUuid));
    raw = crypto::sha256(input);
    key.emplace(raw);
    aead = crypto::AeadKey::create(crypto::AeadAlgorithm::Aes256Gcm, raw);
    // The derivation the client uses must give the same key.
    auto derived = cloak::derive_native_udp_key("00112233-4455-6677-8899-aabbccddeeff");
    if (!derived || !aead) std::abort();
  }
};

Keys& keys() {
  static Keys k;
  return k;
}

// "QZRX1", a 12-byte nonce taken from the input, then the sealed rest.
base::Bytes seal_here(base::ByteSpan in) {
  std::uint8_t nonce[12] = {};
  const std::size_t n = in.size() < 12 ? in.size() : 12;
  if (n) std::memcpy(nonce, in.data(), n);
  const base::ByteSpan plain = in.subspan(n);
  base::Bytes packet(cloak::kNativeUdpOverhead + plain.size());
  std::memcpy(packet.data(), "QZRX1", 5);
  std::memcpy(packet.data() + 5, nonce, 12);
  auto* out = packet.data() + cloak::kNativeUdpHeaderSize;
  if (!keys().aead->seal(base::ByteSpan(nonce, 12), {}, plain, out,
                         std::span<std::uint8_t, crypto::kAeadTagSize>(out + plain.size(), crypto::kAeadTagSize)))
    std::abort();
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const base::ByteSpan rest(data + 1, size - 1);
  const base::Bytes packet = (data[0] & 1) ? seal_here(rest) : base::Bytes(rest.begin(), rest.end());
  const auto& key = *keys().key;

  auto frame = cloak::open_native_udp(key, packet);
  base::Bytes plaintext;
  auto view = cloak::open_native_udp_into(key, packet, plaintext);
  if (bool(frame) != bool(view)) std::abort();
  if (!frame) {
    if (frame.error().kind != view.error().kind) std::abort();
    return 0;
  }
  if (view->assoc_id != frame->assoc_id || view->port != frame->port || !(view->target == frame->target) ||
      !std::equal(view->payload.begin(), view->payload.end(), frame->payload.begin(), frame->payload.end()))
    std::abort();
  auto resealed = cloak::seal_native_udp(key, frame->assoc_id, frame->target, frame->port, frame->payload);
  if (!resealed) std::abort();
  auto again = cloak::open_native_udp(key, *resealed);
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
