// Text for a terminal. A Windows console shows the bytes written to it in
// its own code page, so UTF-8 text reaches it as UTF-16 instead; a pipe or
// a file, and every stream elsewhere, gets the UTF-8 bytes as they are.
#pragma once

#include <cstdio>
#include <string_view>

namespace vorn::platform {

// Writes `text` when `stream` is a console that needs it written its own
// way, and says so; false means the caller writes the bytes itself.
bool write_to_console(std::FILE* stream, std::string_view text);

}  // namespace vorn::platform
