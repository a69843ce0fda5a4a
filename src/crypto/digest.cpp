/*
 * Computes SHA-2 digests through OpenSSL, in one call or piece by piece. The multi-part digest is
 * a Hasher fed each part in turn, so splitting the input differently does not change the result.
 * Any OpenSSL failure aborts the process, so no caller can receive a zero or partial digest.
 */
#include "crypto/digest.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace vorn::crypto {
namespace {

const EVP_MD* md_of(HashAlgorithm alg) { return alg == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_sha384(); }

[[noreturn]] void digest_failed() { std::abort(); }

}  // namespace

std::array<std::uint8_t, 32> sha256(base::ByteSpan data) {
  std::array<std::uint8_t, 32> out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) digest_failed();
  return out;
}

base::Bytes digest(HashAlgorithm alg, std::span<const base::ByteSpan> parts) {
  Hasher h(alg);
  for (auto p : parts) h.update(p);
  return h.current();
}

void Hasher::CtxFree::operator()(void* p) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); }

Hasher::Hasher(HashAlgorithm alg) : alg_(alg), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), md_of(alg), nullptr) != 1) digest_failed();
}

// Duplicates the running state into a context of its own, after which the two hashers advance
// independently.
Hasher::Hasher(const Hasher& other) : alg_(other.alg_), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ ||
      EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), static_cast<const EVP_MD_CTX*>(other.ctx_.get())) != 1)
    digest_failed();
}

Hasher::~Hasher() = default;

void Hasher::update(base::ByteSpan data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data.data(), data.size()) != 1) digest_failed();
}

base::Bytes Hasher::current() const {
  // Finalizing ends a context, so it is done on a copy and this hasher can go on taking updates.
  Hasher copy(*this);
  base::Bytes out(hash_size(alg_));
  unsigned len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(copy.ctx_.get()), out.data(), &len) != 1) digest_failed();
  return out;
}

}  // namespace vorn::crypto
