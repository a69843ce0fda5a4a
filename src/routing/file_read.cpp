/*
 * Collects a file in 64 KiB chunks into one string and turns an open or read failure into the
 * system's error text.
 */
#include "routing/file_read.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace vorn::routing {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string system_text(int err) { return std::generic_category().message(err); }

}  // namespace

base::Result<std::string, std::string> read_whole_file(const std::string& path) {
  // Cleared so that an older error is not reported; EIO stands in if the failing call sets none.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return base::fail(system_text(errno != 0 ? errno : EIO));

  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    content.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  // A short chunk means either end of file or an error, and only ferror tells them apart.
  if (std::ferror(file.get())) return base::fail(system_text(errno != 0 ? errno : EIO));
  return content;
}

}  // namespace vorn::routing
