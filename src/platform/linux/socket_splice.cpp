#include "platform/socket_splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace vorn::platform {
namespace {

// Asio's category, so callers compare with asio::error values as they do
// for Asio's own operations.
asio::error_code last_error() { return {errno, asio::error::get_system_category()}; }

bool sigpipe_ignored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// SPLICE_F_NONBLOCK covers the pipe; the socket's own O_NONBLOCK covers the
// socket. SPLICE_F_MOVE is only a hint to the kernel.
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

std::size_t moved(ssize_t n, asio::error_code& ec) {
  if (n >= 0) {
    ec.clear();
    return static_cast<std::size_t>(n);
  }
  // What the kernel says of a socket (or a kernel) that cannot be spliced.
  const bool unspliceable = errno == EINVAL || errno == ENOSYS;
  ec = unspliceable ? asio::error::operation_not_supported : last_error();
  return 0;
}

}  // namespace

std::optional<SplicePipe> SplicePipe::open(asio::error_code& ec) {
  if (!sigpipe_ignored()) {
    ec = asio::error::operation_not_supported;
    return std::nullopt;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    ec = last_error();
    return std::nullopt;
  }
  SplicePipe pipe(ends[0], ends[1]);
  if (::fcntl(pipe.write_end_, F_SETPIPE_SZ, static_cast<int>(kBytes)) < 0) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  return pipe;
}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      held_(std::exchange(other.held_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    close();
    read_end_ = std::exchange(other.read_end_, -1);
    write_end_ = std::exchange(other.write_end_, -1);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

SplicePipe::~SplicePipe() { close(); }

void SplicePipe::close() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  read_end_ = write_end_ = -1;
}

std::size_t SplicePipe::fill(asio::ip::tcp::socket::native_handle_type from, asio::error_code& ec) {
  const auto n = moved(::splice(from, nullptr, write_end_, nullptr, kBytes - held_, kFlags), ec);
  held_ += n;
  return n;
}

std::size_t SplicePipe::drain(asio::ip::tcp::socket::native_handle_type to, asio::error_code& ec) {
  const auto n = moved(::splice(read_end_, nullptr, to, nullptr, held_, kFlags), ec);
  held_ -= n;
  return n;
}

}  // namespace vorn::platform
