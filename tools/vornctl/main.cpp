// vornctl: sends one control request to a running vorn-client and prints the
// JSON reply on stdout.
//
//   vornctl [--endpoint PATH] ping | status | set-active on|off | set-mode proxy|tun | quit
//
// Exit status: 0 for pong/ok/status, 1 for an "err" reply or no reply, 2 for
// a usage error.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/os_error.hpp"
#include "base/output.hpp"
#include "control/control_frame.hpp"
#include "control/control_request.hpp"
#include "control/control_response.hpp"
#include "platform/control_endpoint.hpp"
#include "platform/process.hpp"

namespace {

using vorn::control::ClientMode;
using vorn::control::Request;

constexpr std::string_view kUsage =
    "usage: vornctl [--endpoint PATH] ping | status | set-active on|off | set-mode proxy|tun | quit";

std::optional<Request> request_from(const std::vector<std::string_view>& words) {
  if (words.size() == 1) {
    if (words[0] == "ping") return Request::ping();
    if (words[0] == "status") return Request::status();
    if (words[0] == "quit") return Request::quit();
  } else if (words.size() == 2) {
    if (words[0] == "set-active" && (words[1] == "on" || words[1] == "true")) return Request::set_active(true);
    if (words[0] == "set-active" && (words[1] == "off" || words[1] == "false")) return Request::set_active(false);
    if (words[0] == "set-mode" && words[1] == "proxy") return Request::set_mode(ClientMode::Proxy);
    if (words[0] == "set-mode" && words[1] == "tun") return Request::set_mode(ClientMode::Tun);
  }
  return std::nullopt;
}

// A response larger than this is not one the client writes.
constexpr std::uint32_t kMaxResponseBytes = 16u << 20;

asio::awaitable<int> exchange(std::string endpoint, Request request) {
  auto ex = co_await asio::this_coro::executor;
  auto [ec, stream] = co_await vorn::platform::connect_control(ex, endpoint);
  if (ec) {
    vorn::base::err_line("vornctl: cannot reach " + endpoint + ": " + vorn::base::os_error_text(ec));
    co_return 1;
  }
  vorn::base::Bytes frame;
  vorn::control::append_frame(frame, vorn::control::serialize_request(request));
  std::array<std::uint8_t, 4> header{};
  std::string body;
  if (!(ec = co_await stream->write_all(frame)) && !(ec = co_await stream->read_exact(header))) {
    std::uint32_t length = vorn::control::frame_length(header);
    if (length > kMaxResponseBytes) {
      vorn::base::err_line("vornctl: reply too large");
      co_return 1;
    }
    body.resize(length);
    ec = co_await stream->read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
  }
  if (ec) {
    vorn::base::err_line("vornctl: no reply from " + endpoint + ": " + vorn::base::os_error_text(ec));
    co_return 1;
  }
  auto response = vorn::control::parse_response(body);
  if (!response) {
    vorn::base::err_line("vornctl: unreadable reply");
    co_return 1;
  }
  vorn::base::out_line(body);
  co_return response->kind == vorn::control::ControlResponse::Kind::Err ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::platform::prepare_process();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string endpoint = vorn::platform::default_control_endpoint();
  if (args.size() >= 2 && args[0] == "--endpoint") {
    endpoint = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  auto request = request_from(args);
  if (!request) {
    vorn::base::err_line(kUsage);
    return 2;
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, exchange(endpoint, *request), [&](std::exception_ptr e, int s) {
    if (!e) status = s;
  });
  io.run();
  return status;
}
