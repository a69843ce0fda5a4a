// A child process for tests: started with its stdout and stderr on pipes,
// read line by line with a bounded wait, stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

class ChildProcess {
 public:
  // argv[0] is the program path; `cwd` empty means the test's own.
  ChildProcess(std::vector<std::string> argv, std::string cwd = {}, std::vector<std::string> extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Next whole line from stdout / stderr, or nullopt at end of stream or
  // when `limit` passes first.
  std::optional<std::string> out_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::optional<std::string> err_line(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits for the exit status (nullopt if still running after `limit`).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void kill();
  pid_t pid() const { return pid_; }

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    bool eof = false;
  };
  std::optional<std::string> next_line(Stream& s, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::optional<int> status_;
  Stream out_, err_;
};

// A file in a fresh temporary directory that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // path()/relative, whether or not it exists.
  std::string path(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes `text` to path()/relative, creating parent folders.
  std::string write(const std::string& relative, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace vorn::test
