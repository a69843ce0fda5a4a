// The command line: "--config <path>" names the configuration; "--help"
// (or "-h") prints the usage instead of starting. Anything else is ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorn::client {

inline constexpr std::string_view kDefaultConfigPath = "deploy/vorn-client.toml";

// Scans every argument (the program name too) for the first "--config"; the
// next argument is the path. Absent, or last on the line: the default path.
std::string config_path_from_args(std::span<const std::string_view> args);

// Whether an argument after the program name asks for the usage.
bool wants_usage(std::span<const std::string_view> args);

// The lines "--help" prints (stdout).
std::span<const std::string_view> usage_lines();

}  // namespace vorn::client
