#include "base/toml_guard.hpp"

#include <string>

namespace vorn::base {

std::optional<std::string> toml_nesting_error(std::string_view text, int max_depth) {
  int depth = 0;
  std::size_t line = 1, column = 1;
  std::size_t i = 0;
  auto advance = [&](std::size_t n) {
    for (; n > 0 && i < text.size(); --n, ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') advance(1);
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::string_view triple = c == '"' ? R"(""")" : "'''";
      const bool multi = text.substr(i, 3) == triple;
      const std::size_t delim = multi ? 3 : 1;
      advance(delim);
      while (i < text.size()) {
        if (c == '"' && text[i] == '\\') {
          advance(2);
          continue;
        }
        if (!multi && text[i] == '\n') break;  // unterminated: the reader rejects the line
        if (multi ? text.substr(i, 3) == triple : text[i] == c) {
          advance(delim);
          break;
        }
        advance(1);
      }
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return "line " + std::to_string(line) + ", column " + std::to_string(column) +
               ": arrays and tables nested deeper than " + std::to_string(max_depth) + " levels";
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    advance(1);
  }
  return std::nullopt;
}

}  // namespace vorn::base
