// The local control endpoint: a Windows named pipe, or a Unix socket with
// mode 0600 elsewhere. One request and one response per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>

namespace vorn::platform {

class ControlStream {
 public:
  virtual ~ControlStream() = default;
  // Fills `out` completely, or fails (asio::error::eof on a short stream).
  virtual asio::awaitable<asio::error_code> read_exact(std::span<std::uint8_t> out) = 0;
  virtual asio::awaitable<asio::error_code> write_all(std::span<const std::uint8_t> data) = 0;
};

// One server instance. A named-pipe instance serves a single client, so it
// is used up by its first accept; a Unix socket listener serves many.
class ControlListener {
 public:
  virtual ~ControlListener() = default;
  virtual asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> accept() = 0;
  virtual bool serves_many() const = 0;
};

// "\\.\pipe\veilnet-ctl" on Windows. Elsewhere the socket path named by
// VORN_CONTROL_SOCKET, else veilnet-ctl.sock in $XDG_RUNTIME_DIR, else
// /tmp/veilnet-ctl-<uid>.sock.
std::string default_control_endpoint();

std::pair<asio::error_code, std::unique_ptr<ControlListener>> create_control_listener(asio::any_io_executor ex,
                                                                                      const std::string& name);

// The client side, for the companion program.
asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> connect_control(
    asio::any_io_executor ex, const std::string& name);

}  // namespace vorn::platform
