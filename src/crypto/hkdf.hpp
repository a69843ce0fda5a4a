// HKDF (RFC 5869) extract and expand, and the TLS 1.3 HKDF-Expand-Label and
// Derive-Secret of RFC 8446 section 7.1. Outputs are secrets and wipe
// themselves; lengths beyond 255 hash blocks are refused by returning empty.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/digest.hpp"
#include "crypto/secret.hpp"

namespace vorn::crypto {

SecretBytes hkdf_extract(HashAlgorithm alg, base::ByteSpan salt, base::ByteSpan ikm);
SecretBytes hkdf_expand(HashAlgorithm alg, base::ByteSpan prk, base::ByteSpan info, std::size_t length);
// Extract then expand, as one HKDF call.
SecretBytes hkdf(HashAlgorithm alg, base::ByteSpan salt, base::ByteSpan ikm, base::ByteSpan info, std::size_t length);

// HKDF-Expand(secret, HkdfLabel{length, "tls13 " + label, context}, length).
SecretBytes hkdf_expand_label(HashAlgorithm alg, base::ByteSpan secret, std::string_view label, base::ByteSpan context,
                              std::size_t length);
// HKDF-Expand-Label(secret, label, transcript_hash, hash length).
SecretBytes derive_secret(HashAlgorithm alg, base::ByteSpan secret, std::string_view label,
                          base::ByteSpan transcript_hash);

}  // namespace vorn::crypto
