/*
 * Every derivation here passes through run, which sets up an OpenSSL HKDF context and asks it for
 * the wanted number of bytes. The public functions differ in the mode they pick and the lengths
 * they accept, and hkdf_expand_label first packs its arguments into one info string. The single
 * piece of shared state is the fetched method object. A refused length or a failed derivation
 * comes back as an empty SecretBytes, so callers must test for that.
 */
#include "crypto/hkdf.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace vorn::crypto {
namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// The function-local static makes the first call fetch and later calls reuse the pointer, even
// with several threads. It is never freed, as contexts may need it until the process ends.
EVP_KDF* hkdf_method() {
  // Fetched once for the process; the method object is immutable and shared.
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (k == nullptr) std::abort();
    return k;
  }();
  return kdf;
}

const std::uint8_t kEmpty[1] = {0};

// An empty span may hold a null pointer, so kEmpty lends its address while the caller still passes
// size 0. The const_cast is there because OSSL_PARAM takes void*; the derivation only reads these
// inputs.
void* ptr(base::ByteSpan b) { return const_cast<std::uint8_t*>(b.empty() ? kEmpty : b.data()); }

SecretBytes run(HashAlgorithm alg, int mode, base::ByteSpan salt, base::ByteSpan key, base::ByteSpan info,
                std::size_t length) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf_method()));
  if (!ctx) std::abort();
  char digest_name[8];
  std::snprintf(digest_name, sizeof digest_name, "%s", alg == HashAlgorithm::Sha256 ? "SHA256" : "SHA384");
  // Extract-and-expand is the fullest case: mode, digest, key, salt and info fill five slots and
  // the end marker takes the sixth. A further parameter needs a larger array.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // Length 0 makes OpenSSL measure the string itself, so digest_name must stay NUL-terminated and
  // alive until the derive call.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  // On failure the partly written buffer is wiped as out leaves scope, and the caller sees only an
  // empty result.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return SecretBytes();
  return out;
}

}  // namespace

SecretBytes hkdf_extract(HashAlgorithm alg, base::ByteSpan salt, base::ByteSpan ikm) {
  return run(alg, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, hash_size(alg));
}

SecretBytes hkdf_expand(HashAlgorithm alg, base::ByteSpan prk, base::ByteSpan info, std::size_t length) {
  // HKDF numbers its output blocks with one byte, hence 255 blocks at most: 255 * 32 = 8160 bytes
  // for SHA-256.
  if (length == 0 || length > 255 * hash_size(alg)) return SecretBytes();
  return run(alg, EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

SecretBytes hkdf(HashAlgorithm alg, base::ByteSpan salt, base::ByteSpan ikm, base::ByteSpan info, std::size_t length) {
  if (length == 0 || length > 255 * hash_size(alg)) return SecretBytes();
  return run(alg, EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, length);
}

SecretBytes hkdf_expand_label(HashAlgorithm alg, base::ByteSpan secret, std::string_view label, base::ByteSpan context,
                              std::size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // RFC 8446 section 7.1: the label is 7..255 bytes and the context at most 255.
  if (length > 0xFFFF || kPrefix.size() + label.size() > 255 || context.size() > 255) return SecretBytes();
  // Sized for the largest input the check above lets through, 514 bytes. For length 32, label
  // "key" and no context, the bytes are 00 20, 09, "tls13 key", 00: 13 in all.
  std::uint8_t info[2 + 1 + 255 + 1 + 255];
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(length >> 8);
  info[n++] = static_cast<std::uint8_t>(length);
  info[n++] = static_cast<std::uint8_t>(kPrefix.size() + label.size());
  for (char c : kPrefix) info[n++] = static_cast<std::uint8_t>(c);
  for (char c : label) info[n++] = static_cast<std::uint8_t>(c);
  info[n++] = static_cast<std::uint8_t>(context.size());
  for (auto b : context) info[n++] = b;
  return hkdf_expand(alg, secret, base::ByteSpan(info, n), length);
}

SecretBytes derive_secret(HashAlgorithm alg, base::ByteSpan secret, std::string_view label,
                          base::ByteSpan transcript_hash) {
  // The transcript hash goes in as the context unchanged, so the caller must already have hashed
  // the messages.
  return hkdf_expand_label(alg, secret, label, transcript_hash, hash_size(alg));
}

}  // namespace vorn::crypto
