// What a listener does when accept fails: running out of descriptors or
// buffers passes once some connection ends, so the listener says so once,
// waits a little and tries again instead of spinning on the same failure.
#pragma once

#include <chrono>

#include <asio/error.hpp>

namespace vorn::base {

// The wait before the next accept after a transient failure.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Out of descriptors, buffers or memory, or a peer that left before it was
// accepted: ending the listener over these would drop every live flow.
inline bool accept_error_is_transient(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace vorn::base
