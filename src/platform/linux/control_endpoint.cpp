#include "platform/control_endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"
#include "platform/linux/private_directory.hpp"

namespace vorn::platform {
namespace {

using asio::local::stream_protocol;
using base::use_tuple;

// sun_path holds the path and its terminating NUL.
constexpr std::size_t kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string fallback_directory() { return "/tmp/veilnet-ctl-" + std::to_string(::getuid()); }

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Only the fallback directory is ours to create and vouch for; a path the
// user names, or $XDG_RUNTIME_DIR, is placed where the user chose.
bool in_fallback_directory(const std::string& path) { return directory_of(path) == fallback_directory(); }

// Whoever is at the other end: the connecting client for the server, the
// process that made the listening socket for a client. A socket's mode does
// not bind root, and a path in a shared directory can be taken by anyone
// first, so the owner is checked on every connection.
std::error_code check_peer_user(stream_protocol::socket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return last_error();
  if (peer.uid != ::geteuid()) return ControlEndpointError::foreign_user;
  return {};
}

class UnixControlStream final : public ControlStream {
 public:
  explicit UnixControlStream(stream_protocol::socket s) : socket_(std::move(s)) {}

  asio::awaitable<asio::error_code> read_exact(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(out.data(), out.size()), use_tuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<asio::error_code> write_all(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_tuple);
    (void)n;
    co_return ec;
  }

 private:
  stream_protocol::socket socket_;
};

class UnixControlListener final : public ControlListener {
 public:
  UnixControlListener(stream_protocol::acceptor a, std::string path)
      : acceptor_(std::move(a)), path_(std::move(path)) {}
  ~UnixControlListener() override {
    asio::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(path_.c_str());
  }

  asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (!ec) ec = check_peer_user(socket);
    if (ec) co_return std::pair{ec, std::unique_ptr<ControlStream>()};
    co_return std::pair{ec, std::unique_ptr<ControlStream>(std::make_unique<UnixControlStream>(std::move(socket)))};
  }
  bool serves_many() const override { return true; }

 private:
  stream_protocol::acceptor acceptor_;
  std::string path_;
};

// A socket file nobody listens on is left over from a run that was killed;
// a live one belongs to another client and is not taken over. The probe
// never waits: a listener whose backlog is full answers a non-blocking
// connect with EAGAIN at once and counts as live, so a socket that never
// accepts cannot hold up whoever called.
void remove_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool stale = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  if (stale) ::unlink(path.c_str());
}

}  // namespace

std::string default_control_endpoint() {
  if (const char* explicit_path = std::getenv("VORN_CONTROL_SOCKET"); explicit_path && *explicit_path)
    return explicit_path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::string(runtime) + "/veilnet-ctl.sock";
  return fallback_directory() + "/veilnet-ctl.sock";
}

std::pair<asio::error_code, std::unique_ptr<ControlListener>> create_control_listener(asio::any_io_executor ex,
                                                                                      const std::string& path) {
  if (path.size() > kMaxPathBytes) return {ControlEndpointError::path_too_long, nullptr};
  if (in_fallback_directory(path)) {
    if (auto ec = make_private_directory(directory_of(path))) return {ec, nullptr};
  }
  remove_stale_socket(path);
  stream_protocol::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(path), ec);
  if (ec) return {ec, nullptr};
  // Nobody can connect before listen(), so restricting the mode here leaves
  // no window in which another user could reach the endpoint.
  if (::chmod(path.c_str(), 0600) != 0) {
    ec = asio::error_code(errno, asio::system_category());
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return {ec, nullptr};
  }
  return {ec, std::make_unique<UnixControlListener>(std::move(acceptor), path)};
}

asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> connect_control(asio::any_io_executor ex,
                                                                                             const std::string& path) {
  using Result = std::pair<asio::error_code, std::unique_ptr<ControlStream>>;
  if (path.size() > kMaxPathBytes) co_return Result{ControlEndpointError::path_too_long, nullptr};
  // A missing directory is left to connect, which names it plainly.
  if (in_fallback_directory(path)) {
    auto ec = check_private_directory(directory_of(path));
    if (ec && ec != std::errc::no_such_file_or_directory) co_return Result{ec, nullptr};
  }
  stream_protocol::socket socket(ex);
  auto [ec] = co_await socket.async_connect(stream_protocol::endpoint(path), use_tuple);
  if (!ec) ec = check_peer_user(socket);
  if (ec) co_return std::pair{ec, std::unique_ptr<ControlStream>()};
  co_return std::pair{ec, std::unique_ptr<ControlStream>(std::make_unique<UnixControlStream>(std::move(socket)))};
}

}  // namespace vorn::platform
