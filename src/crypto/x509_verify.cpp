#include "crypto/x509_verify.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/system_roots.hpp"

namespace vorn::crypto {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
// Frees the certificates along with the stack, so whatever is pushed belongs to the stack.
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

std::unique_ptr<X509, X509Free> parse_der(base::ByteSpan der) {
  // d2i_X509 moves p past what it decoded, which is how the check below finds leftover bytes.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate are not a certificate.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

}  // namespace

std::optional<std::string> verify_certificate_chain(std::span<const base::Bytes> chain, std::string_view host,
                                                    const std::optional<base::Bytes>& trust_anchor) {
  if (chain.empty()) return std::string("server sent empty certificate chain");
  auto leaf = parse_der(chain[0]);
  if (!leaf) return std::string("unparseable end-entity certificate");
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto c = parse_der(chain[i]);
    if (!c) return std::string("unparseable certificate in chain");
    if (!sk_X509_push(intermediates.get(), c.get())) return std::string("out of memory");
    c.release();
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return std::string("out of memory");
  if (trust_anchor) {
    auto anchor = parse_der(*trust_anchor);
    if (!anchor) return std::string("unparseable trusted certificate");
    X509_STORE_add_cert(store.get(), anchor.get());
    // The anchor need not be a self-signed root.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  } else if (!platform::load_system_roots(store.get())) {
    return std::string("cannot load the built-in root certificates");
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
    return std::string("out of memory");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Names are checked as browsers do: subjectAltName only, never the
  // subject CN; an IP literal against iPAddress entries, a name against
  // dNSName ones.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  std::string name(host);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1 &&
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
    return std::string("invalid server name for verification");
  if (X509_verify_cert(ctx.get()) == 1) return std::nullopt;
  return std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

std::optional<std::string> verify_tls13_signature(base::ByteSpan certificate_der, std::uint16_t scheme,
                                                  base::ByteSpan message, base::ByteSpan signature) {
  auto cert = parse_der(certificate_der);
  if (!cert) return std::string("unparseable end-entity certificate");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert.get()));
  if (!key) return std::string("end-entity certificate has no usable public key");
  const EVP_MD* md = nullptr;
  bool pss = false;
  int want_type = 0;
  // The scheme fixes digest, padding and key type together: 0x0804 selects SHA-256, PSS and an RSA
  // key. A new scheme must set all that apply, as the code below relies on them.
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      want_type = EVP_PKEY_EC;
      break;
    case 0x0503:
      md = EVP_sha384();
      want_type = EVP_PKEY_EC;
      break;
    case 0x0603:
      md = EVP_sha512();
      want_type = EVP_PKEY_EC;
      break;
    case 0x0804:
      md = EVP_sha256();
      pss = true;
      want_type = EVP_PKEY_RSA;
      break;
    case 0x0805:
      md = EVP_sha384();
      pss = true;
      want_type = EVP_PKEY_RSA;
      break;
    case 0x0806:
      md = EVP_sha512();
      pss = true;
      want_type = EVP_PKEY_RSA;
      break;
    // Ed25519 does its own hashing, so md stays null, as EVP_DigestVerifyInit requires for it.
    case 0x0807: want_type = EVP_PKEY_ED25519; break;
    default: return std::string("unsupported signature scheme");
  }
  // The peer names the scheme, so it is held against the key actually in the certificate before
  // any verification starts.
  if (EVP_PKEY_get_base_id(key.get()) != want_type) return std::string("signature scheme does not match the key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestVerifyInit and owned by ctx, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1)
    return std::string("signature check could not start");
  // TLS 1.3 wants a salt as long as the digest, 32 bytes for SHA-256. The padding can be set only
  // once the init call has produced pctx.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return std::string("signature check could not start");
  // The one-shot call is needed because Ed25519 cannot take its message in pieces. Only 1 means
  // valid; 0 and negative results are both refused.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1)
    return std::string("CertificateVerify signature invalid");
  return std::nullopt;
}

}  // namespace vorn::crypto
