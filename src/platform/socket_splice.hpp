// Moving bytes from one TCP socket to another inside the kernel, through a
// pipe (Linux splice(2)), so they never pass through user memory. Only Linux
// has it (kSocketSplice); elsewhere this is declared but never built, and the
// callers keep their buffer copy. Waiting for the sockets is the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

namespace vorn::platform {

#ifdef _WIN32
inline constexpr bool kSocketSplice = false;
#else
inline constexpr bool kSocketSplice = true;
#endif

// One direction's pipe. At most kBytes sit in it: that bounds what the
// kernel holds for the direction beyond the two sockets' own buffers.
class SplicePipe {
 public:
  // The kernel's default pipe size, set explicitly because past the
  // per-user soft limit of pipe pages a new pipe gets only two. Not smaller:
  // loopback and GSO hand over up to 64 KiB at a time, and a smaller pipe
  // takes more calls for each. Not larger: the bound stays the kernel's own.
  static constexpr std::size_t kBytes = 64 * 1024;

  // Fails with the system's error (out of descriptors, ...), or with
  // operation_not_supported while SIGPIPE is not ignored: a splice into a
  // socket that can no longer send raises it, where Asio's sends do not.
  static std::optional<SplicePipe> open(asio::error_code& ec);

  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  std::size_t held() const { return held_; }

  // Moves what `from` has received into the pipe, up to its free room;
  // returns 0 at the end of the stream. would_block when nothing has
  // arrived; operation_not_supported when the kernel cannot splice this
  // socket (nothing has moved then). Both sockets must be in non-blocking
  // mode.
  std::size_t fill(asio::ip::tcp::socket::native_handle_type from, asio::error_code& ec);

  // Moves what the pipe holds into `to`, as much as its send buffer takes;
  // would_block when it takes nothing.
  std::size_t drain(asio::ip::tcp::socket::native_handle_type to, asio::error_code& ec);

 private:
  SplicePipe(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}
  void close();

  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t held_ = 0;
};

}  // namespace vorn::platform
