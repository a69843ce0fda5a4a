// Reads a whole file into memory for the routing sources, reporting the
// operating system's error text on failure.
#pragma once

#include <string>

#include "base/result.hpp"

namespace vorn::routing {

// The file's bytes, or the system's description of why it could not be
// opened or read (e.g. "No such file or directory").
base::Result<std::string, std::string> read_whole_file(const std::string& path);

}  // namespace vorn::routing
