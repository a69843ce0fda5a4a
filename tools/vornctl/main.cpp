// vornctl: sends one control request to a running vorn-client and shows the
// reply: a readable report for status, the raw JSON with --json; `watch`
// asks for the status once a second and draws the live view.
//
// Exit status: 0 for pong/ok/status, 1 for an "err" reply, no reply within
// the time limit or a reply that does not answer the request, 2 for a usage
// error.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/bounded_task.hpp"
#include "base/error_text.hpp"
#include "base/use_tuple.hpp"
#include "base/output.hpp"
#include "control/control_frame.hpp"
#include "control/control_request.hpp"
#include "control/control_response.hpp"
#include "platform/control_endpoint.hpp"
#include "platform/process.hpp"
#include "platform/program_arguments.hpp"
#include "terminal.hpp"
#include "watch_view.hpp"

namespace {

using vorn::control::ClientMode;
using vorn::control::Request;

constexpr std::string_view kUsage =
    "usage: vornctl [--endpoint PATH] [--json] ping | status | watch [--count N] | on | off | mode proxy|tun | quit";

constexpr std::string_view kHelp[] = {
    "usage: vornctl [--endpoint PATH] [--json] COMMAND",
    "",
    "Talks to a running vorn-client over its control endpoint.",
    "",
    "commands:",
    "  ping               check that the client answers",
    "  status             mode, default route, upstreams with their health, transport counters",
    "  watch [--count N]  the live view, redrawn once a second (N frames, then exit):",
    "                     per upstream round trip, jitter, loss, state, throughput; the busiest flows",
    "  on | off           accept or refuse new connections on the local proxy port",
    "  mode proxy|tun     ask for a mode (the mode is fixed at start-up; tun is refused)",
    "  quit               make the client exit",
    "",
    "options:",
    "  --endpoint PATH    the control endpoint (default: the client's own)",
    "  --json             print the reply as the client sent it",
    "  --help             this text",
};

// Takes the words left once main has removed the leading options. Words are compared exactly and
// the word count is checked first, so an empty list, "mode" alone and "ping now" all give nullopt.
// An option placed after the command fails too: "status --json" is two words and the first is not
// "mode".
std::optional<Request> request_from(const std::vector<std::string_view>& words) {
  if (words.size() == 1) {
    if (words[0] == "ping") return Request::ping();
    if (words[0] == "status") return Request::status();
    if (words[0] == "quit") return Request::quit();
    if (words[0] == "on") return Request::set_active(true);
    if (words[0] == "off") return Request::set_active(false);
  } else if (words.size() == 2 && words[0] == "mode") {
    if (words[1] == "proxy") return Request::set_mode(ClientMode::Proxy);
    if (words[1] == "tun") return Request::set_mode(ClientMode::Tun);
  }
  return std::nullopt;
}

// A running client answers at once; one that accepts and stays silent must
// not hold the caller for good.
constexpr auto kReplyLimit = std::chrono::seconds(5);
// Shown in the timeout message. It is not derived from kReplyLimit, so the two must be changed
// together.
constexpr std::string_view kReplyLimitText = "5 s";

// Whether `reply` is an answer the client gives to `request`. An "err" reply
// is shown whatever was asked: it ends with status 1 anyway.
bool answers(Request::Kind request, vorn::control::ControlResponse::Kind reply) {
  using Reply = vorn::control::ControlResponse::Kind;
  if (reply == Reply::Err) return true;
  // A request kind without a case here falls through to false, and exchange then rejects every
  // reply to it except "err".
  switch (request) {
    case Request::Kind::Ping: return reply == Reply::Pong;
    case Request::Kind::Status: return reply == Reply::Status;
    case Request::Kind::SetActive:
    case Request::Kind::SetMode:
    case Request::Kind::Quit: return reply == Reply::Ok;
  }
  return false;
}

std::string_view kind_name(vorn::control::ControlResponse::Kind kind) {
  using Reply = vorn::control::ControlResponse::Kind;
  switch (kind) {
    case Reply::Pong: return "pong";
    case Reply::Status: return "status";
    case Reply::Ok: return "ok";
    case Reply::Err: return "err";
  }
  return "?";
}

// Pads to the column width; a longer text still gets one blank after it.
std::string pad(std::string s, std::size_t width) {
  // The size test also keeps the unsigned subtraction from wrapping. With width 10, "TLS" gets 7
  // blanks, while a text of 10 characters gets one and ends up 11 wide.
  s.append(s.size() < width ? width - s.size() : 1, ' ');
  return s;
}

// The readable form of each reply.
void show(const vorn::control::ControlResponse& r) {
  using Kind = vorn::control::ControlResponse::Kind;
  using vorn::base::out_line;
  switch (r.kind) {
    case Kind::Pong: out_line("pong"); return;
    case Kind::Ok: out_line("ok"); return;
    case Kind::Err: out_line("error: " + r.message); return;
    case Kind::Status: break;
  }
  const auto& s = r.status;
  out_line("active:          " + std::string(s.active ? "yes" : "no (new proxy connections are closed)"));
  out_line("mode:            " + s.mode);
  out_line("default action:  " + s.default_action);
  out_line("active upstream: " + s.active_upstream_id.value_or("-"));
  out_line("");
  // Columns widen for long ids and servers so they stay aligned.
  std::size_t id_width = 16, server_width = 28;
  for (const auto& u : s.upstreams) {
    id_width = std::max(id_width, u.id.size() + 1);
    server_width = std::max(server_width, u.server.size() + 1);
  }
  out_line(pad("UPSTREAM", id_width) + pad("SERVER", server_width) + pad("TLS", 10) + pad("WARM", 6) + "HEALTH");
  for (const auto& u : s.upstreams) {
    out_line(pad(u.id, id_width) + pad(u.server, server_width) + pad(u.tls_mode, 10) +
             pad(std::to_string(u.warm_connections), 6) + u.last_error.value_or("ok"));
  }
  // The paths as the heartbeats measure them, and below each, where native
  // UDP is measured, the side channel as its probes do.
  const auto path_line = [&](const std::string& name, const std::string& state, std::optional<double> rtt_ms,
                             std::optional<double> jitter_ms, double loss_pct, std::size_t pings) {
    char rtt[24] = "-", jitter[24] = "-", loss[16] = "-";
    if (rtt_ms) std::snprintf(rtt, sizeof rtt, "%.1f ms", *rtt_ms);
    if (jitter_ms) std::snprintf(jitter, sizeof jitter, "%.1f ms", *jitter_ms);
    if (pings != 0) std::snprintf(loss, sizeof loss, "%.1f %%", loss_pct);
    out_line(pad(name, id_width) + pad(state, 14) + pad(rtt, 10) + pad(jitter, 10) + pad(loss, 8) +
             std::to_string(pings));
  };
  for (const auto& u : s.upstreams)
    if (!u.udp_rtt_history.empty()) id_width = std::max(id_width, u.id.size() + 12);
  out_line("");
  out_line(pad("PATH", id_width) + pad("STATE", 14) + pad("RTT", 10) + pad("JITTER", 10) + pad("LOSS", 8) + "PINGS");
  for (const auto& u : s.upstreams) {
    path_line(u.id, u.state, u.heartbeat_rtt_ms, u.jitter_ms, u.loss_pct, u.rtt_history.size());
    if (!u.udp_rtt_history.empty())
      path_line(u.id + " native UDP", "", u.udp_rtt_ms, u.udp_jitter_ms, u.udp_loss_pct, u.udp_rtt_history.size());
  }
  out_line("");
  out_line("transport counters:");
  for (std::size_t i = 0; i < vorn::base::kCounterCount; ++i)
    out_line("  " + pad(std::string(vorn::base::kCounterNames[i]), 28) + std::to_string(s.transport_counters[i]));
  if (s.playlift_warning) {
    out_line("");
    out_line("warning: " + *s.playlift_warning);
  }
}

// A response larger than this is not one the client writes.
constexpr std::uint32_t kMaxResponseBytes = 16u << 20;

struct Reply {
  vorn::control::ControlResponse response;
  std::string body;
};

// One request and its reply, into `out`; a failure is printed and gives false.
// The reply goes through a reference, not the awaited value: clang 14 (the
// sanitizer build) resumed this frame after its end when it returned an
// optional of the reply.
asio::awaitable<bool> fetch(std::string endpoint, Request request, Reply& out) {
  auto ex = co_await asio::this_coro::executor;
  auto [ec, stream] = co_await vorn::platform::connect_control(ex, endpoint);
  // Refused before a byte was sent: the endpoint is unusable, not absent.
  if (ec.category() == vorn::platform::control_endpoint_category()) {
    vorn::base::err_line("vornctl: cannot use the endpoint at " + endpoint + ": " + ec.message());
    co_return false;
  }
  if (ec) {
    vorn::base::err_line("vornctl: cannot reach the client at " + endpoint +
                         " (is vorn-client running?): " + vorn::base::error_text(ec));
    co_return false;
  }
  vorn::base::Bytes frame;
  vorn::control::append_frame(frame, vorn::control::serialize_request(request));
  std::array<std::uint8_t, 4> header{};
  std::string body;
  // One co_await per statement and named buffers: see "Coroutine rules" in
  // docs/ARCHITECTURE.md (clang 14 frees this frame early otherwise).
  ec = co_await stream->write_all(frame);
  const std::span<std::uint8_t> head{header};
  if (!ec) ec = co_await stream->read_exact(head);
  if (!ec) {
    std::uint32_t length = vorn::control::frame_length(header);
    if (length > kMaxResponseBytes) {
      vorn::base::err_line("vornctl: reply too large");
      co_return false;
    }
    body.resize(length);
    const std::span<std::uint8_t> rest{reinterpret_cast<std::uint8_t*>(body.data()), body.size()};
    ec = co_await stream->read_exact(rest);
  }
  if (ec == asio::error::eof) {
    vorn::base::err_line("vornctl: no reply from " + endpoint + ": the connection was closed");
    co_return false;
  }
  if (ec) {
    vorn::base::err_line("vornctl: no reply from " + endpoint + ": " + vorn::base::error_text(ec));
    co_return false;
  }
  auto response = vorn::control::parse_response(body);
  if (!response) {
    vorn::base::err_line("vornctl: unreadable reply");
    co_return false;
  }
  if (!answers(request.kind, response->kind)) {
    vorn::base::err_line("vornctl: the reply \"" + std::string(kind_name(response->kind)) +
                         "\" does not answer the request");
    co_return false;
  }
  out.response = std::move(*response);
  out.body = std::move(body);
  co_return true;
}

asio::awaitable<int> exchange(std::string endpoint, Request request, bool json) {
  Reply reply;
  auto fetching = fetch(endpoint, request, reply);
  const bool answered = co_await std::move(fetching);
  if (!answered) co_return 1;
  if (json) {
    vorn::base::out_line(reply.body);
  } else {
    show(reply.response);
  }
  co_return reply.response.kind == vorn::control::ControlResponse::Kind::Err ? 1 : 0;
}

// On a terminal each frame replaces the last (cursor home, clear); elsewhere
// (a pipe, a file) frames follow each other as plain text, a blank line apart.
asio::awaitable<int> watch(std::string endpoint, std::optional<std::uint64_t> count) {
  auto ex = co_await asio::this_coro::executor;
  const bool terminal = vorn::vornctl::stdout_is_terminal();
  if (terminal) vorn::vornctl::prepare_terminal();
  std::optional<vorn::control::StatusReport> previous;
  auto previous_at = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::now();
  asio::steady_timer timer(ex);
  for (std::uint64_t frame = 0; !count || frame < *count; ++frame) {
    if (frame > 0) {
      next += std::chrono::seconds(1);
      timer.expires_at(next);
      co_await timer.async_wait(vorn::base::use_tuple);
    }
    Reply reply;
    auto bounded = vorn::base::run_bounded(fetch(endpoint, Request::status(), reply), kReplyLimit);
    auto outcome = co_await std::move(bounded);
    const auto at = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    if (outcome.value && *outcome.value && reply.response.kind == vorn::control::ControlResponse::Kind::Status) {
      const auto& status = reply.response.status;
      const double seconds = std::chrono::duration<double>(at - previous_at).count();
      lines = vorn::vornctl::watch_frame(status, previous ? &*previous : nullptr, seconds);
      previous = status;
      previous_at = at;
    } else {
      if (outcome.timed_out)
        vorn::base::err_line("vornctl: no reply from " + endpoint + " within " + std::string(kReplyLimitText));
      lines.push_back("vorn-client: no status from " + endpoint + " (retrying every second)");
      previous.reset();
    }
    std::string text = terminal ? "\x1b[H\x1b[2J" : (frame > 0 ? "\n" : "");
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    vorn::base::out_line(text);
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::platform::prepare_process();
  vorn::platform::ProgramArguments arguments(argc, argv);
  std::vector<std::string_view> args(arguments.argv() + 1, arguments.argv() + arguments.argc());
  std::string endpoint = vorn::platform::default_control_endpoint();
  bool json = false;
  for (;;) {
    if (args.size() >= 2 && args[0] == "--endpoint") {
      endpoint = std::string(args[1]);
      args.erase(args.begin(), args.begin() + 2);
    } else if (!args.empty() && args[0] == "--json") {
      json = true;
      args.erase(args.begin());
    } else if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      for (auto line : kHelp) vorn::base::out_line(line);
      return 0;
    } else {
      break;
    }
  }
  if (!args.empty() && args[0] == "watch") {
    std::optional<std::uint64_t> count;
    if (args.size() == 3 && args[1] == "--count") {
      const std::string n(args[2]);
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 9) {
        vorn::base::err_line(kUsage);
        return 2;
      }
      count = std::stoull(n);
    } else if (args.size() != 1) {
      vorn::base::err_line(kUsage);
      return 2;
    }
    asio::io_context io;
    int status = 1;
    asio::co_spawn(io, watch(endpoint, count), [&](std::exception_ptr e, int s) { status = e ? 1 : s; });
    io.run();
    return status;
  }
  auto request = request_from(args);
  if (!request) {
    vorn::base::err_line(kUsage);
    return 2;
  }
  asio::io_context io;
  int status = 1;
  asio::steady_timer limit(io, kReplyLimit);
  limit.async_wait([&](const asio::error_code& ec) {
    if (ec) return;
    vorn::base::err_line("vornctl: no reply from " + endpoint + " within " + std::string(kReplyLimitText));
    io.stop();
  });
  asio::co_spawn(io, exchange(endpoint, *request, json), [&](std::exception_ptr e, int s) {
    limit.cancel();
    if (!e) {
      status = s;
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      vorn::base::err_line(std::string("vornctl: ") + failure.what());
    } catch (...) {
      vorn::base::err_line("vornctl: failed");
    }
  });
  io.run();
  return status;
}
