// HMAC over SHA-256 or SHA-384 in one call; the output has the hash size.
#pragma once

#include "base/bytes.hpp"
#include "crypto/digest.hpp"

namespace vorn::crypto {

base::Bytes hmac(HashAlgorithm alg, base::ByteSpan key, base::ByteSpan data);

}  // namespace vorn::crypto
