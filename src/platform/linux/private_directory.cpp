#include "platform/linux/private_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/control_endpoint.hpp"

namespace vorn::platform {

std::error_code check_private_directory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {errno, std::system_category()};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return ControlEndpointError::unsafe_directory;
  return {};
}

std::error_code make_private_directory(const std::string& dir) {
  // An existing entry is never adopted unchecked: whoever made it, the check
  // below decides.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  return check_private_directory(dir);
}

}  // namespace vorn::platform
