// A guard run before the TOML reader: the reader parses arrays and inline
// tables recursively, so a hostile file of a few thousand '[' would exhaust
// the stack. This scan (aware of strings and comments) finds nesting deeper
// than a configuration schema could ever need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::base {

// "line L, column C: arrays and tables nested deeper than N levels", or
// nullopt when the text nests at most `max_depth` levels.
std::optional<std::string> toml_nesting_error(std::string_view text, int max_depth);

// The reader saturates integers wider than 64 bits to the nearest limit
// instead of refusing them. True when `token` (an integer as written in the
// file: sign, underscores, 0x/0o/0b prefixes) is a valid TOML integer that
// fits in a signed 64-bit value.
bool toml_integer_fits(std::string_view token);

}  // namespace vorn::base
