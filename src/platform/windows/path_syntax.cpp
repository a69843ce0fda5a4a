/*
 * Path tests on plain text: both slashes separate, and any character followed by a colon passes as
 * a drive.
 */
#include "platform/path_syntax.hpp"

namespace vorn::platform {

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_name(std::string_view component) { return component.size() == 2 && component[1] == ':'; }

}  // namespace vorn::platform
