// The system's trusted root certificates, for verifying a server when no
// single authority is configured. Each system keeps them its own way: a
// bundle file on Linux, the "ROOT" certificate store on Windows (which
// OpenSSL's own default paths do not reach).
#pragma once

#include <openssl/x509_vfy.h>

namespace vorn::platform {

// Adds the system's roots to `store`; false when the system's store cannot
// be opened at all.
bool load_system_roots(X509_STORE* store);

}  // namespace vorn::platform
