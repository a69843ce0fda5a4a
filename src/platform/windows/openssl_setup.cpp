#include "platform/openssl_setup.hpp"

#include <openssl/crypto.h>

namespace vorn::platform {

// The first initialisation decides for the whole process: a later request to
// load the configuration (libssl makes one) finds it settled. OPENSSL_CONF
// is read only by the configuration loader and OPENSSL_MODULES only by the
// module loader, so neither is ever consulted; the library is also built
// without either (scripts/windows-deps), which this call does not rely on.
bool prepare_openssl() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }

}  // namespace vorn::platform
