// How an operating-system error reads in diagnostics: its message and number.
#pragma once

#include <string>
#include <system_error>

namespace vorn::base {

inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace vorn::base
