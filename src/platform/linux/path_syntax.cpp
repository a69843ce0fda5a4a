/*
 * Backslash and "C:" are ordinary file name characters here.
 */
#include "platform/path_syntax.hpp"

namespace vorn::platform {

bool is_path_separator(char c) { return c == '/'; }

bool is_drive_name(std::string_view) { return false; }

}  // namespace vorn::platform
