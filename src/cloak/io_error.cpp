/*
 * Sorts socket error codes into the kinds callers branch on, keeping the system's text except at
 * end of file.
 */
#include "cloak/io_error.hpp"

#include <asio/error.hpp>

namespace vorn::cloak {

IoError IoError::from(const std::error_code& ec) {
  if (ec == asio::error::eof) return early_eof();
  IoErrorKind kind = IoErrorKind::Other;
  if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted) kind = IoErrorKind::ConnectionReset;
  return {kind, ec.message()};
}

}  // namespace vorn::cloak
