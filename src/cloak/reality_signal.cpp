/*
 * Derives and checks the 16-byte proof that a server places at the front of its session id.
 * check_reality_signal rebuilds the shared secret from the client's private key, has
 * reality_signal compute the expected bytes, and compares them with the received ones.
 */
#include "cloak/reality_signal.hpp"

#include <algorithm>

#include "cloak/wire_constants.hpp"
#include "crypto/constant_time.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"

namespace vorn::cloak {

std::array<std::uint8_t, kRealitySignalSize> reality_signal(base::ByteSpan client_random, base::ByteSpan shared_secret,
                                                            base::ByteSpan session_id) {
  const base::ByteSpan label(reinterpret_cast<const std::uint8_t*>(kRealityLabel.data()), kRealityLabel.size());
  auto key = crypto::hkdf(crypto::HashAlgorithm::Sha256, client_random, shared_secret, label, 32);
  base::Bytes masked(session_id.begin(), session_id.end());
  // The signal cannot cover itself, so its own slot is zeroed before the HMAC; in a 32-byte id,
  // bytes 16 to 31 stay bound to it. The min keeps the fill inside a shorter id.
  std::fill_n(masked.begin(), std::min<std::size_t>(kRealitySignalSize, masked.size()), 0);
  auto mac = crypto::hmac(crypto::HashAlgorithm::Sha256, key.span(), masked);
  std::array<std::uint8_t, kRealitySignalSize> out{};
  std::copy_n(mac.begin(), kRealitySignalSize, out.begin());
  crypto::wipe(mac);
  return out;
}

base::Status<VeilTlsError> check_reality_signal(base::ByteSpan client_random, base::ByteSpan private_key,
                                                base::ByteSpan reality_public_key, base::ByteSpan session_id) {
  // Must come before the first(kRealitySignalSize) below, which needs that many bytes.
  if (session_id.size() < kRealitySignalSize) return base::fail(VeilTlsError::reality_signal_missing());
  auto shared = crypto::x25519_shared(private_key, reality_public_key);
  if (!shared) return base::fail(VeilTlsError::reality_signal_invalid());
  auto expect = reality_signal(client_random, shared->span(), session_id);
  if (!crypto::equal_constant_time(expect, session_id.first(kRealitySignalSize)))
    return base::fail(VeilTlsError::reality_signal_invalid());
  return base::Unit{};
}

}  // namespace vorn::cloak
