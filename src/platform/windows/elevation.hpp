// The remedy a user is given when Windows refuses a change TUN mode makes
// (ERROR_ACCESS_DENIED from the adapter driver or an IP Helper call).
#pragma once

#include <string_view>

namespace vorn::platform {

inline constexpr std::string_view kRunAsAdministrator =
    "TUN mode changes the system's network settings: start vorn-client from a console opened with "
    "\"Run as administrator\"";

}  // namespace vorn::platform
