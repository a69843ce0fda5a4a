#include "server/origin_flight.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "cloak/tls_constants.hpp"
#include "crypto/random.hpp"

namespace vorn::server {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// RFC 8446 section 4.4.3: 64 spaces, the context string, a zero byte, then
// the transcript hash.
base::Bytes signed_content(base::ByteSpan transcript_hash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  base::Bytes out(64 + kContext.size() + 1 + transcript_hash.size(), 0x20);
  auto at = std::copy(kContext.begin(), kContext.end(), out.begin() + 64);
  *at++ = 0;
  std::copy(transcript_hash.begin(), transcript_hash.end(), at);
  return out;
}

// The digest and padding of a TLS 1.3 scheme; false for one we cannot make.
bool scheme_parameters(std::uint16_t scheme, const EVP_MD*& md, bool& pss) {
  // RSA-PSS with an rsaEncryption key (0x0804-0x0806) or a PSS one (0x0809-0x080b).
  pss = (scheme >= 0x0804 && scheme <= 0x0806) || (scheme >= 0x0809 && scheme <= 0x080b);
  switch (scheme) {
    case 0x0403:
    case 0x0804:
    case 0x0809: md = EVP_sha256(); return true;
    case 0x0503:
    case 0x0805:
    case 0x080a: md = EVP_sha384(); return true;
    case 0x0603:
    case 0x0806:
    case 0x080b: md = EVP_sha512(); return true;
    case 0x0807:  // Ed25519 and Ed448 hash nothing first
    case 0x0808: md = nullptr; return true;
    default: return false;
  }
}

base::Bytes stand_in_signature(const OriginFlight& flight, base::ByteSpan transcript_hash) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  if (!flight.stand_in || !scheme_parameters(flight.signature_scheme, md, pss)) return {};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, flight.stand_in.get()) != 1) return {};
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return {};
  const auto content = signed_content(transcript_hash);
  std::size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, content.data(), content.size()) != 1) return {};
  base::Bytes signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, content.data(), content.size()) != 1) return {};
  signature.resize(size);
  return signature;
}

}  // namespace

base::Bytes certificate_verify_message(const OriginFlight& flight, base::ByteSpan transcript_hash) {
  base::Bytes signature = stand_in_signature(flight, transcript_hash);
  if (signature.empty()) {
    signature.resize(flight.signature_size);
    crypto::fill_random(signature);
  }
  base::Bytes out;
  base::ByteWriter w(out);
  w.put_u8(cloak::kHandshakeCertificateVerify);
  const auto length = w.begin_length(3);
  w.put_u16be(flight.signature_scheme);
  w.put_u16be(static_cast<std::uint16_t>(signature.size()));
  w.put_bytes(signature);
  w.patch_length(length, 3);
  return out;
}

base::Bytes session_ticket_like(const base::Bytes& ticket) {
  base::Bytes out = ticket;
  // RFC 8446 section 4.6.1: lifetime (4), age_add (4), nonce (1 + n),
  // ticket (2 + n), extensions. A shape we cannot read is sent as it came.
  std::span<std::uint8_t> body =
      std::span<std::uint8_t>(out).subspan(std::min(out.size(), cloak::kHandshakeHeaderSize));
  if (body.size() < 9) return out;
  crypto::fill_random(body.subspan(4, 4));
  const std::size_t nonce = body[8];
  if (body.size() < 9 + nonce + 2) return out;
  crypto::fill_random(body.subspan(9, nonce));
  const std::size_t at = 9 + nonce;
  const std::size_t length = std::size_t{body[at]} << 8 | body[at + 1];
  if (body.size() < at + 2 + length) return out;
  crypto::fill_random(body.subspan(at + 2, length));
  return out;
}

}  // namespace vorn::server
