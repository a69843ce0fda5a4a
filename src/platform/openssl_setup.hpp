// OpenSSL as these programs use it: the algorithms built into the library
// and nothing else. On Windows no configuration file is read and no module
// is loaded, since any user may create the folders OpenSSL would look in
// and the client runs with an administrator's rights; elsewhere the
// system's OpenSSL keeps the configuration its administrator gave it.
#pragma once

namespace vorn::platform {

// Call first in main, before anything else uses OpenSSL. False when the
// library cannot start.
bool prepare_openssl();

}  // namespace vorn::platform
