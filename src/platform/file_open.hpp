// Opening a file named by a UTF-8 path (configured paths are UTF-8). Windows
// takes names outside the ANSI code page only through its UTF-16 calls;
// elsewhere the bytes are the name.
#pragma once

#include <cstdio>
#include <string>

namespace vorn::platform {

// Opens `path` for binary reading, as fopen(path, "rb") does: nullptr with
// errno set when it cannot.
std::FILE* open_for_reading(const std::string& path);

}  // namespace vorn::platform
