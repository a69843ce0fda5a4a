// A child process for tests: started with its stdout and stderr on pipes,
// read line by line with a bounded wait, stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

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

}  // namespace vorn::test
