// The body of a control frame read as JSON: exactly one value with nothing
// but JSON white space around it.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::control {

// The JSON reader takes a NUL byte for the end of its input and skips a
// leading byte-order mark. Neither is JSON white space, so a body holding
// either reads as discarded, like any other malformed body.
inline nlohmann::json parse_json_body(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF"))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace vorn::control
