// UTF-8 well-formedness (RFC 3629: no overlongs, no surrogates, <= U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorn::base {

// Offset of the first byte that starts an ill-formed sequence, or nullopt.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

}  // namespace vorn::base
