// Reads a whole file into memory, reporting the operating system's error.
// Paths are UTF-8 on every platform.
#pragma once

#include <string>

#include "base/result.hpp"

namespace vorn::base {

struct FileReadError {
  bool opening = true;  // false: opened, but reading failed
  int code = 0;         // errno value

  // The system's description, e.g. "No such file or directory".
  std::string text() const;
};

Result<std::string, FileReadError> read_whole_file(const std::string& path);

}  // namespace vorn::base
