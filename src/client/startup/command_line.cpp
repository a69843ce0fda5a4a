#include "client/startup/command_line.hpp"

namespace vorn::client {

std::string config_path_from_args(std::span<const std::string_view> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--config") continue;
    if (i + 1 < args.size()) return std::string(args[i + 1]);
    break;
  }
  return std::string(kDefaultConfigPath);
}

bool wants_usage(std::span<const std::string_view> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A path that happens to be spelled "-h" is still a path.
    if (args[i] == "--config") {
      ++i;
      continue;
    }
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

std::span<const std::string_view> usage_lines() {
  static constexpr std::string_view kLines[] = {
      "usage: vorn-client [--config PATH]",
      "  --config PATH  the configuration file (default: deploy/vorn-client.toml)",
      "  --help, -h     this text",
  };
  return kLines;
}

}  // namespace vorn::client
