// The process entry after the runtime exists: start-up in its fixed order,
// then the accept loop of the local proxy port for the rest of the process.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

namespace vorn::client {

class Runtime;

// Never returns normally: it ends in the accept loop, or ends the process
// with status 1 on a fatal start-up error.
asio::awaitable<void> run_client(Runtime& rt, std::string config_path);

// Builds the runtime, runs run_client on it and never returns. `args` is
// the whole command line, program name included.
[[noreturn]] void client_main(int argc, char** argv);

}  // namespace vorn::client
