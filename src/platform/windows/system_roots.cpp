#include "platform/system_roots.hpp"

#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <openssl/x509.h>

namespace vorn::platform {

bool load_system_roots(X509_STORE* store) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return false;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;  // a form OpenSSL cannot read is no anchor for it either
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  CertCloseStore(roots, 0);
  // An empty store is the machine's own choice: verification then fails on
  // the unknown issuer, as it does on Linux without a bundle.
  return true;
}

}  // namespace vorn::platform
