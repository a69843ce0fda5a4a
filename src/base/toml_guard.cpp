/*
 * Scans configuration text by hand, without building a document. The nesting check walks the text
 * once, stepping over comments and strings so that brackets inside them do not count. The integer
 * check works on a single token and detects overflow before it can happen.
 */
#include "base/toml_guard.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace vorn::base {

std::optional<std::string> toml_nesting_error(std::string_view text, int max_depth) {
  int depth = 0;
  std::size_t line = 1, column = 1;
  std::size_t i = 0;
  // Moves go through here so that line and column stay in step with i; columns count bytes, not
  // characters.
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
      // An empty string "" is not taken for a triple quote: it opens with one delimiter and the
      // loop closes it at once.
      const bool multi = text.substr(i, 3) == triple;
      const std::size_t delim = multi ? 3 : 1;
      advance(delim);
      while (i < text.size()) {
        // Only double-quoted strings have escapes. Skipping the pair keeps \" from ending the
        // string, while in single quotes a backslash is an ordinary character.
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
      // The bracket has not been stepped over yet, so the position reported is its own: with
      // max_depth 2, "[[[" fails at column 3.
      if (++depth > max_depth) {
        return "line " + std::to_string(line) + ", column " + std::to_string(column) +
               ": arrays and tables nested deeper than " + std::to_string(max_depth) + " levels";
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is ignored; a negative depth would let later openers exceed the
      // limit unnoticed.
      --depth;
    }
    advance(1);
  }
  return std::nullopt;
}

bool toml_integer_fits(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  unsigned radix = 10;
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'o' || token[1] == 'b')) {
    radix = token[1] == 'x' ? 16 : token[1] == 'o' ? 8 : 2;
    token.remove_prefix(2);
  }
  // Magnitude limit: 2^63 for a negative number, 2^63 - 1 otherwise.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  bool any = false;
  for (char c : token) {
    if (c == '_') continue;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit >= radix) return false;
    // Tests value * radix + digit > limit without overflowing. For 9223372036854775808 the last
    // step has value 922337203685477580 and digit 8: the bound is 922337203685477579 when
    // positive, so it is refused, but 922337203685477580 when negative, so it fits.
    if (value > (limit - digit) / radix) return false;
    value = value * radix + digit;
    any = true;
  }
  // False when no digit was seen, as for an empty token or a lone sign.
  return any;
}

}  // namespace vorn::base
