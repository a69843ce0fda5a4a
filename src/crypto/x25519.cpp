/*
 * Wraps OpenSSL's raw-key calls for X25519. Private keys enter through private_pkey, which both
 * the public-key and the shared-secret functions use, and generate_x25519 builds a pair from
 * random bytes plus the derived public key. Bad sizes and library failures yield nullopt, except
 * during generation, where they end the process.
 */
#include "crypto/x25519.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

#include "crypto/random.hpp"

namespace vorn::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A null result stands for both a wrong size and an OpenSSL failure, so callers need a single
// test.
Pkey private_pkey(base::ByteSpan key) {
  if (key.size() != kX25519KeySize) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
}

}  // namespace

std::optional<std::array<std::uint8_t, kX25519KeySize>> x25519_public_key(base::ByteSpan private_key) {
  Pkey pk = private_pkey(private_key);
  if (!pk) return std::nullopt;
  std::array<std::uint8_t, kX25519KeySize> pub{};
  std::size_t len = pub.size();
  // len goes in as the buffer's capacity and comes back as the bytes written; anything but 32
  // counts as failure.
  if (EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

X25519KeyPair generate_x25519() {
  X25519KeyPair kp;
  fill_random(kp.private_key.span());
  auto pub = x25519_public_key(kp.private_key.span());
  // Any 32 bytes form a usable private key, so a failure here comes from the library and not from
  // the random value.
  if (!pub) std::abort();
  kp.public_key = *pub;
  return kp;
}

std::optional<SecretArray<kX25519KeySize>> x25519_shared(base::ByteSpan private_key, base::ByteSpan peer_public) {
  if (peer_public.size() != kX25519KeySize) return std::nullopt;
  Pkey mine = private_pkey(private_key);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!mine || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  // Held in a SecretArray, so each failing return below wipes whatever was already written.
  SecretArray<kX25519KeySize> out;
  std::size_t len = out.size();
  // OpenSSL itself rejects an all-zero shared secret here.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

}  // namespace vorn::crypto
