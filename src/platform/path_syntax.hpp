// How this system writes file paths: which characters separate components,
// and whether a leading component names a drive rather than a file.
#pragma once

#include <string_view>

namespace vorn::platform {

// '/' everywhere; '\\' as well on Windows.
bool is_path_separator(char c);

// A bare drive ("C:") on Windows; never elsewhere.
bool is_drive_name(std::string_view component);

}  // namespace vorn::platform
