/*
 * Takes the path's bytes as UTF-8 and opens the file through its wide-character form, in binary
 * mode.
 */
#include "platform/file_open.hpp"

#include <filesystem>

namespace vorn::platform {

std::FILE* open_for_reading(const std::string& path) {
  std::filesystem::path native(std::u8string(path.begin(), path.end()));
  return _wfopen(native.c_str(), L"rb");
}

}  // namespace vorn::platform
