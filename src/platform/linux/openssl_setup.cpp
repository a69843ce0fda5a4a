#include "platform/openssl_setup.hpp"

namespace vorn::platform {

// /etc/ssl belongs to the system's administrator; the library starts itself.
bool prepare_openssl() { return true; }

}  // namespace vorn::platform
