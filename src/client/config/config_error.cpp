/*
 * Quotes validation messages for display; read and parse messages pass through unchanged.
 */
#include "client/config/config_error.hpp"

#include "base/debug_text.hpp"

namespace vorn::client {

std::string ConfigError::debug_text() const { return kind == Kind::Invalid ? base::debug_quoted(message) : message; }

}  // namespace vorn::client
