// A directory that only its owner can enter: the home of a control socket in
// a shared place such as /tmp, where another user could otherwise squat the
// name first. Checked with lstat, so a symbolic link is never followed.
#pragma once

#include <string>
#include <system_error>

namespace vorn::platform {

// Fine when `dir` is a real directory owned by the effective user with no
// access for group or others; ControlEndpointError::unsafe_directory when
// it exists otherwise; the system error when it cannot be examined.
std::error_code check_private_directory(const std::string& dir);

// Creates `dir` with mode 0700 when it is absent, then checks it as above.
std::error_code make_private_directory(const std::string& dir);

}  // namespace vorn::platform
