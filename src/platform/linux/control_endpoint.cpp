#include "platform/control_endpoint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vorn::platform {
namespace {

using asio::local::stream_protocol;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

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
  UnixControlListener(stream_protocol::acceptor a, std::string path) : acceptor_(std::move(a)), path_(std::move(path)) {}
  ~UnixControlListener() override {
    asio::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(path_.c_str());
  }

  asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return std::pair{ec, std::unique_ptr<ControlStream>()};
    co_return std::pair{ec, std::unique_ptr<ControlStream>(std::make_unique<UnixControlStream>(std::move(socket)))};
  }
  bool serves_many() const override { return true; }

 private:
  stream_protocol::acceptor acceptor_;
  std::string path_;
};

// A socket file nobody listens on is left over from a run that was killed;
// a live one belongs to another client and is not taken over.
void remove_stale_socket(asio::any_io_executor ex, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  stream_protocol::socket probe(ex);
  asio::error_code ec;
  probe.connect(stream_protocol::endpoint(path), ec);
  if (ec == asio::error::connection_refused) ::unlink(path.c_str());
}

}  // namespace

std::string default_control_endpoint() {
  if (const char* explicit_path = std::getenv("VORN_CONTROL_SOCKET"); explicit_path && *explicit_path)
    return explicit_path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::string(runtime) + "/veilnet-ctl.sock";
  return "/tmp/veilnet-ctl-" + std::to_string(::getuid()) + ".sock";
}

std::pair<asio::error_code, std::unique_ptr<ControlListener>> create_control_listener(asio::any_io_executor ex,
                                                                                      const std::string& path) {
  remove_stale_socket(ex, path);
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

asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> connect_control(
    asio::any_io_executor ex, const std::string& path) {
  stream_protocol::socket socket(ex);
  auto [ec] = co_await socket.async_connect(stream_protocol::endpoint(path), use_tuple);
  if (ec) co_return std::pair{ec, std::unique_ptr<ControlStream>()};
  co_return std::pair{ec, std::unique_ptr<ControlStream>(std::make_unique<UnixControlStream>(std::move(socket)))};
}

}  // namespace vorn::platform
