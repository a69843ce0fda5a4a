// vorn-server: the reference tunnel server. Reads its TOML configuration,
// binds, prints one start-up line and serves until SIGINT or SIGTERM.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "base/output.hpp"
#include "base/process_exit.hpp"
#include "server/server.hpp"
#include "server/server_config.hpp"

namespace {

constexpr std::string_view kUsage = "usage: vorn-server --config PATH";

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn;
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else {
      base::err_line(kUsage);
      return 2;
    }
  }
  if (config_path.empty()) {
    base::err_line(kUsage);
    return 2;
  }

  auto config = server::read_server_config(config_path);
  if (!config) {
    base::err_line("vorn-server: configuration error: " + config.error().message());
    return 1;
  }
  const std::string mode = config->mode == server::ServerMode::Reality ? "reality" : "standard";
  // One io_context per thread, each connection on one of them: with one
  // context shared by every thread, nearly each handler a connection posts
  // woke an idle thread and moved the connection to another processor. The
  // first context also holds the listeners and the signals.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // A context makes its reactor with its first timer or socket: made here,
  // not by a connection accepted when descriptors have run out.
  std::vector<asio::steady_timer> reactors;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*contexts.back()));
    reactors.emplace_back(*contexts.back());
  }
  asio::io_context& io = *contexts.front();
  auto tunnel = server::TunnelServer::create(io, std::move(*config), base::system_clock());
  if (!tunnel) {
    base::err_line("vorn-server: " + tunnel.error().message());
    return 1;
  }
  const auto bound = (*tunnel)->local_endpoint();
  base::out_line("vorn-server listening on " + base::SocketAddress{bound.address(), bound.port()}.to_string() + " (" +
                 mode + " mode)");
  std::atomic<unsigned> next{0};
  (*tunnel)->place_connections([&contexts, &next]() -> asio::any_io_executor {
    return asio::make_strand(*contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]);
  });
  (*tunnel)->start();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&contexts](const std::error_code&, int) {
    for (auto& context : contexts) context->stop();
  });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([context = contexts[i].get()] { context->run(); });
  io.run();
  for (auto& t : workers) t.join();
  // Connections may still be mid-flight; tearing down their suspended tasks
  // after the runtime has stopped is not safe, and nothing is left to flush.
  base::exit_process(0);
}
