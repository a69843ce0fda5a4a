// Runs one of the system's own tools (resolvectl, nft) and waits for it, so
// each step of the set-up can be retyped by a user from its error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/routes.hpp"

namespace vorn::platform {

struct ToolRun {
  // arguments[0] is the tool's name, looked for in `search_path` (none: the
  // process's PATH).
  std::vector<std::string> arguments;
  std::optional<std::string> search_path;
  // Fed to its standard input; none: /dev/null.
  std::optional<std::string> input;
  // Its complaints are dropped instead of going to our standard error.
  bool quiet = false;
};

// `ToolMissing` without the tool, `CommandFailed` when it exits non-zero,
// `Io` when it cannot be started.
base::Status<RouteError> run_tool(const ToolRun& run);

}  // namespace vorn::platform
