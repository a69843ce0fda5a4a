// Debug text of a plain message: the message in double quotes with quotes and
// backslashes escaped, as the fatal "Error: " line shows it.
#pragma once

#include <string>
#include <string_view>

namespace vorn::base {

// Control characters are escaped too (\n, \t, \u{1b}, ...) so that a message
// carrying text from a file can never break the one-line output rule.
std::string debug_quoted(std::string_view message);

}  // namespace vorn::base
