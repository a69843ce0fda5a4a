// The local control endpoint: a Windows named pipe, or a Unix socket with
// mode 0600 elsewhere. One request and one response per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>

namespace vorn::platform {

// Refusals of the endpoint's own, beside the system's errors.
enum class ControlEndpointError {
  foreign_user = 1,  // the other end runs as another user
  unsafe_directory,  // the socket's directory is not this user's private one
  path_too_long,     // the socket path does not fit the system's address
  already_served,    // another process serves the endpoint (Windows)
};
const std::error_category& control_endpoint_category();
inline std::error_code make_error_code(ControlEndpointError e) {
  return {static_cast<int>(e), control_endpoint_category()};
}

class ControlStream {
 public:
  virtual ~ControlStream() = default;
  // Fills `out` completely, or fails (asio::error::eof on a short stream).
  virtual asio::awaitable<asio::error_code> read_exact(std::span<std::uint8_t> out) = 0;
  virtual asio::awaitable<asio::error_code> write_all(std::span<const std::uint8_t> data) = 0;
};

// One server instance. A named-pipe instance serves a single client, so it
// is used up by its first accept; a Unix socket listener serves many, and
// refuses a client of another user with ControlEndpointError::foreign_user.
class ControlListener {
 public:
  virtual ~ControlListener() = default;
  virtual asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> accept() = 0;
  virtual bool serves_many() const = 0;
};

// "\\.\pipe\veilnet-ctl" on Windows. Elsewhere the socket path named by
// VORN_CONTROL_SOCKET, else veilnet-ctl.sock in $XDG_RUNTIME_DIR, else
// veilnet-ctl.sock in /tmp/veilnet-ctl-<uid>, a directory private to the user
// that the server creates and both ends check.
std::string default_control_endpoint();

// Never waits on another process: a live socket left at the path, even one
// that never accepts, makes it fail rather than stall. On Windows the first
// instance of a name claims it for this process: while another process
// holds an instance it fails with ControlEndpointError::already_served.
std::pair<asio::error_code, std::unique_ptr<ControlListener>> create_control_listener(asio::any_io_executor ex,
                                                                                      const std::string& name);

// The client side, for the companion program. Elsewhere than Windows a
// server of another user is refused with ControlEndpointError::foreign_user.
asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> connect_control(asio::any_io_executor ex,
                                                                                             const std::string& name);

}  // namespace vorn::platform

template <>
struct std::is_error_code_enum<vorn::platform::ControlEndpointError> : std::true_type {};
