// The command line: only "--config <path>" means anything.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorn::client {

inline constexpr std::string_view kDefaultConfigPath = "deploy/vorn-client.toml";

// Scans every argument (the program name too) for the first "--config"; the
// next argument is the path. Absent, or last on the line: the default path.
std::string config_path_from_args(std::span<const std::string_view> args);

}  // namespace vorn::client
