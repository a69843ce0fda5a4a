// UTF-8 helpers for the geosite text format: a decoder-style description of
// the first ill-formed sequence, and trimming of Unicode white space.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::routing {

// nullopt for well-formed UTF-8; otherwise, e.g.,
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> describe_utf8_error(std::string_view text);

// Removes leading and trailing Unicode white space (the White_Space
// property: ASCII spaces and controls 9-13, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// The input must be well-formed UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vorn::routing
