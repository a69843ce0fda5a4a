#include "base/file_read.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vorn::base {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Configured paths are UTF-8; Windows needs them as UTF-16 to open names
// outside the ANSI code page.
std::FILE* open_for_reading(const std::string& path) {
#ifdef _WIN32
  std::filesystem::path native(std::u8string(path.begin(), path.end()));
  return _wfopen(native.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

std::string FileReadError::text() const { return std::generic_category().message(code); }

Result<std::string, FileReadError> read_whole_file(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(open_for_reading(path));
  if (!file) return fail(FileReadError{true, errno != 0 ? errno : EIO});

  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    content.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return fail(FileReadError{false, errno != 0 ? errno : EIO});
  return content;
}

}  // namespace vorn::base
