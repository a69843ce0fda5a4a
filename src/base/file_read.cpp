/*
 * Reads through a FILE that closes itself on each return path, and turns a failure into an errno
 * value plus the stage it came from.
 */
#include "base/file_read.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/file_open.hpp"

namespace vorn::base {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string FileReadError::text() const { return std::generic_category().message(code); }

Result<std::string, FileReadError> read_whole_file(const std::string& path) {
  // Cleared so that an errno left by an earlier call is not reported as this one's; if it is still
  // zero after a failure, EIO stands in.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(platform::open_for_reading(path));
  if (!file) return fail(FileReadError{true, errno != 0 ? errno : EIO});

  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    content.append(chunk, n);
    // A short count means end of file or an error; ferror below tells them apart.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return fail(FileReadError{false, errno != 0 ? errno : EIO});
  return content;
}

}  // namespace vorn::base
