// ConfigError: why the configuration could not be loaded or validated.
#pragma once

#include <string>

namespace vorn::client {

struct ConfigError {
  enum class Kind {
    Read,     // the file could not be opened or read, or is not UTF-8
    Parse,    // the TOML reader rejected it (syntax, key, type, range)
    Invalid,  // a validation check failed
  };

  Kind kind;
  std::string message;

  // The text that follows "Error: " on a fatal stop: validation messages are
  // shown quoted, reader errors as they are.
  std::string debug_text() const;
};

}  // namespace vorn::client
