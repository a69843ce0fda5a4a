/*
 * Encrypts and authenticates data through OpenSSL's EVP interface. AeadKey::create sets up one
 * context for sealing and one for opening, each with the key already loaded; seal and open then
 * restart their context with a new nonce, feed the associated data, the text, and finish with the
 * tag. Because each call rewrites its context's state, two seals or two opens on one key must not
 * overlap. Failures come back as false or nullopt.
 */
#include "crypto/aead.hpp"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vorn::crypto {
namespace {

const EVP_CIPHER* cipher_of(AeadAlgorithm alg) {
  switch (alg) {
    case AeadAlgorithm::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadAlgorithm::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadAlgorithm::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// OpenSSL's update calls take int lengths: feed larger inputs in pieces.
constexpr std::size_t kMaxUpdate = static_cast<std::size_t>(INT_MAX) & ~std::size_t{15};

bool update(EVP_CIPHER_CTX* c, std::uint8_t* out, base::ByteSpan in, bool encrypt) {
  while (!in.empty()) {
    // An input of 3221225472 bytes is fed as 2147483632 and then 1073741840.
    std::size_t n = in.size() < kMaxUpdate ? in.size() : kMaxUpdate;
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(c, out, &written, in.data(), static_cast<int>(n))
                     : EVP_DecryptUpdate(c, out, &written, in.data(), static_cast<int>(n));
    // Both cipher families work as stream ciphers here, so each update must yield as many bytes as
    // it took; that lets out advance by n.
    if (ok != 1 || static_cast<std::size_t>(written) != n) return false;
    if (out != nullptr) out += n;
    in = in.subspan(n);
  }
  return true;
}

// A null output pointer is how EVP is told that the bytes are associated data, authenticated but
// not encrypted. It must run after the nonce is set and before any text.
bool add_aad(EVP_CIPHER_CTX* c, base::ByteSpan aad, bool encrypt) {
  if (aad.empty()) return true;
  int written = 0;
  if (aad.size() > kMaxUpdate) return false;
  return (encrypt ? EVP_EncryptUpdate(c, nullptr, &written, aad.data(), static_cast<int>(aad.size()))
                  : EVP_DecryptUpdate(c, nullptr, &written, aad.data(), static_cast<int>(aad.size()))) == 1;
}

}  // namespace

void AeadKey::CtxFree::operator()(void* p) const { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(p)); }

AeadKey::AeadKey(AeadAlgorithm alg, void* enc, void* dec) : alg_(alg), enc_(enc), dec_(dec) {}
AeadKey::AeadKey(AeadKey&&) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&&) noexcept = default;
AeadKey::~AeadKey() = default;

std::optional<AeadKey> AeadKey::create(AeadAlgorithm alg, base::ByteSpan key) {
  if (key.size() != aead_key_size(alg)) return std::nullopt;
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Takes ownership before the checks, so each early return below frees whichever contexts were
  // allocated.
  AeadKey k(alg, enc, dec);
  // The key schedule (and the GCM hash key) is computed here, once; each
  // call afterwards only supplies a fresh nonce.
  if (enc == nullptr || dec == nullptr || EVP_EncryptInit_ex(enc, cipher_of(alg), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec, cipher_of(alg), nullptr, key.data(), nullptr) != 1)
    return std::nullopt;
  return k;
}

bool AeadKey::seal(base::ByteSpan nonce, base::ByteSpan aad, std::span<const base::ByteSpan> parts, std::uint8_t* out,
                   std::span<std::uint8_t, kAeadTagSize> tag) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(enc_.get());
  if (nonce.size() != kAeadNonceSize) return false;
  // Null cipher and key keep the prepared key and change only the nonce. The caller must never
  // repeat a nonce under one key, as that breaks the protection of these algorithms.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!add_aad(c, aad, true)) return false;
  for (auto part : parts) {
    if (!update(c, out, part, true)) return false;
    // Parts land back to back: with parts of 5 and 3 bytes, the second starts at out + 5.
    out += part.size();
  }
  int written = 0;
  // Nothing is buffered, so Final adds no bytes, but it completes the tag and must precede reading
  // it.
  if (EVP_EncryptFinal_ex(c, out, &written) != 1 || written != 0) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) == 1;
}

bool AeadKey::open(base::ByteSpan nonce, base::ByteSpan aad, base::ByteSpan ciphertext,
                   std::span<const std::uint8_t, kAeadTagSize> tag, std::uint8_t* out) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(dec_.get());
  // The chain stops at the first failure, and its order matters: nonce, expected tag, associated
  // data, then ciphertext. OpenSSL's control call takes a non-const pointer, hence the cast,
  // though it only reads the tag.
  bool ok = nonce.size() == kAeadNonceSize && EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, const_cast<std::uint8_t*>(tag.data())) == 1 &&
            add_aad(c, aad, false) && update(c, out, ciphertext, false);
  int written = 0;
  // The tag comparison inside Final is constant-time.
  ok = ok && EVP_DecryptFinal_ex(c, out + ciphertext.size(), &written) == 1 && written == 0;
  // Plaintext is written before the tag is checked, so a failed open must erase what it already
  // produced.
  if (!ok && !ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
  return ok;
}

}  // namespace vorn::crypto
