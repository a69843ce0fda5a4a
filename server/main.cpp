// vorn-server: the reference tunnel server. Reads its TOML configuration,
// binds, prints one start-up line and serves until SIGINT or SIGTERM.
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/signal_set.hpp>

#include "base/output.hpp"
#include "base/process_exit.hpp"
#include "base/worker_contexts.hpp"
#include "platform/openssl_setup.hpp"
#include "platform/processor_count.hpp"
#include "platform/program_arguments.hpp"
#include "server/server.hpp"
#include "server/server_config.hpp"

namespace {

constexpr std::string_view kUsage = "usage: vorn-server --config PATH";

}  // namespace

int main(int raw_argc, char** raw_argv) {
  using namespace vorn;
  if (!platform::prepare_openssl()) {
    base::err_line("vorn-server: OpenSSL could not start");
    return 1;
  }
  platform::ProgramArguments args(raw_argc, raw_argv);
  const int argc = args.argc();
  char** argv = args.argv();
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      base::out_line(kUsage);
      return 0;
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
  // Each connection on a worker's context of its own (base/worker_contexts);
  // the first also holds the listeners and the signals.
  base::WorkerContexts workers(platform::usable_processors());
  asio::io_context& io = workers.first();
  auto tunnel = server::TunnelServer::create(io, std::move(*config), base::system_clock());
  if (!tunnel) {
    base::err_line("vorn-server: " + tunnel.error().message());
    return 1;
  }
  const auto bound = (*tunnel)->local_endpoint();
  base::out_line("vorn-server listening on " + base::SocketAddress{bound.address(), bound.port()}.to_string() + " (" +
                 mode + " mode)");
  (*tunnel)->place_connections([&workers]() -> asio::any_io_executor {
    return asio::make_strand(workers.context_for(base::place(base::Work::ServerConnection)));
  });
  // A stream beside others keeps off its connection's worker, where the
  // dispatcher every stream of that connection goes through runs.
  (*tunnel)->place_streams([&workers](const asio::any_io_executor& connection) -> asio::any_io_executor {
    return asio::make_strand(workers.next_beside(connection));
  });
  (*tunnel)->start();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&workers](const std::error_code&, int) { workers.stop(); });
  workers.run();
  // Connections may still be mid-flight; tearing down their suspended tasks
  // after the runtime has stopped is not safe, and nothing is left to flush.
  base::exit_process(0);
}
