// The seam between the route steps and the system: running a tool and
// waiting between attempts. The system's runner starts each tool without a
// console window and captures what it prints; tests put a recording runner
// in its place.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/routes.hpp"
#include "platform/windows/route_commands.hpp"

namespace vorn::platform::windows_routes {

struct CommandOutcome {
  int exit_code = 0;
  // Standard output and standard error together, as UTF-8.
  std::string output;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs `command` to its end. Fails only when it cannot run (`ToolMissing`,
  // `Io`); a non-zero exit code is an outcome, for the caller to judge.
  virtual base::Result<CommandOutcome, RouteError> run(const Command& command) = 0;

  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// A non-zero exit is `CommandFailed`.
base::Result<CommandOutcome, RouteError> run_checked(CommandRunner& runner, const Command& command);

class SystemCommandRunner final : public CommandRunner {
 public:
  // A tool still running after `time_limit` is ended and the run fails with
  // `Io` (a hung netsh must not hold TUN set-up forever).
  explicit SystemCommandRunner(std::chrono::milliseconds time_limit = std::chrono::seconds(60))
      : time_limit_(time_limit) {}

  base::Result<CommandOutcome, RouteError> run(const Command& command) override;
  void sleep(std::chrono::milliseconds duration) override;

 private:
  std::chrono::milliseconds time_limit_;
};

// `argument` as it must stand in a Windows command line for the C runtime's
// parser (and CommandLineToArgvW) to give it back as exactly one argv
// element: in quotes when empty or holding a blank; a quote, and the
// backslashes before it, escaped with backslashes.
std::string quote_argument(std::string_view argument);

// The whole command line, program first.
std::string windows_command_line(const Command& command);

}  // namespace vorn::platform::windows_routes
