// How any error reads in a diagnostic line: an operating-system error with
// its number, others (an end of stream, a program's own refusal) by their text
// alone, since their numbers are not the system's.
#pragma once

#include <string>
#include <system_error>

#include <asio/error.hpp>

#include "base/os_error.hpp"

namespace vorn::base {

inline std::string error_text(const std::error_code& ec) {
  const auto& category = ec.category();
  if (category == asio::system_category() || category == std::system_category() || category == std::generic_category())
    return os_error_text(ec);
  return ec.message();
}

}  // namespace vorn::base
