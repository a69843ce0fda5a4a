/*
 * Picks the configuration file's path out of the program's arguments, or else gives a built-in
 * default.
 */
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

}  // namespace vorn::client
