/*
 * Sorts operating-system errors into failure kinds by number and pairs the kind with the display
 * text.
 */
#include "base/failure.hpp"

#include <asio/error.hpp>

#include "base/os_error.hpp"

namespace vorn::base {
namespace {

constexpr int kWindowsConnectionAborted = 10053;
constexpr int kWindowsConnectionReset = 10054;

}  // namespace

// Only the number is compared, not the category, so callers should pass system errors.
FailureKind os_failure_kind(const std::error_code& ec) {
  const int value = ec.value();
  // On Windows both comparisons test the same number.
  if (value == kWindowsConnectionAborted || value == asio::error_code(asio::error::connection_aborted).value())
    return FailureKind::ConnectionAborted;
  if (value == kWindowsConnectionReset || value == asio::error_code(asio::error::connection_reset).value())
    return FailureKind::ConnectionReset;
  return FailureKind::Other;
}

Failure os_failure(const std::error_code& ec) { return {os_failure_kind(ec), os_error_text(ec)}; }

}  // namespace vorn::base
