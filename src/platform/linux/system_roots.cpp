/*
 * Registers OpenSSL's default certificate locations with the store; 1 means success.
 */
#include "platform/system_roots.hpp"

namespace vorn::platform {

bool load_system_roots(X509_STORE* store) { return X509_STORE_set_default_paths(store) == 1; }

}  // namespace vorn::platform
