#include "crypto/hmac.hpp"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vorn::crypto {

base::Bytes hmac(HashAlgorithm alg, base::ByteSpan key, base::ByteSpan data) {
  // OpenSSL rejects NULL even with length 0: hand it a real address.
  static const std::uint8_t kEmpty = 0;
  base::Bytes out(hash_size(alg));
  unsigned len = 0;
  const EVP_MD* md = alg == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_sha384();
  if (HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.empty() ? &kEmpty : data.data(),
           data.size(), out.data(), &len) == nullptr ||
      len != out.size())
    std::abort();
  return out;
}

}  // namespace vorn::crypto
