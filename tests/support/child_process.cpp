/*
 * Runs a program with its output on two pipes, cuts that output into lines and collects the exit
 * status. The constructor forks and execs, leaving the parent the read ends in out_ and err_.
 * next_line collects bytes in the stream's buffer, so a partial line survives from one call to the
 * next. Once status_ is set the child has been reaped, and neither wait_exit nor kill touches the
 * pid again, which the system may have reused.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vorn::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string cwd, std::vector<std::string> extra_env) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is built before fork: between fork and exec
  // a child of a threaded parent may only make async-signal-safe calls (a
  // sanitizer's allocator lock held by another thread would never be freed).
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The key keeps its '=', so an extra "HOME=/x" replaces the inherited HOME but leaves HOMEPAGE
    // alone.
    const auto key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (auto& x : extra_env) replaced = replaced || std::string_view(x).starts_with(key);
    if (!replaced) env_strings.emplace_back(entry);
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    close_range(3, ~0u, 0);  // the child sees only its own stdio
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    // A failed chdir or exec shows up as exit status 127. _exit skips the exit handlers and stdio
    // buffers copied from the parent.
    _exit(127);
  }
  // While the parent held a write end, reading would never reach end of stream.
  close(out[1]);
  close(err[1]);
  out_.fd = out[0];
  err_.fd = err[0];
}

ChildProcess::~ChildProcess() {
  kill();
  if (out_.fd >= 0) close(out_.fd);
  if (err_.fd >= 0) close(err_.fd);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    // A later wait_exit returns this -1, not 137 for SIGKILL.
    status_ = -1;
  }
}

std::optional<std::string> ChildProcess::next_line(Stream& s, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = s.buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = s.buffer.substr(0, nl);
      s.buffer.erase(0, nl + 1);
      return line;
    }
    if (s.eof) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{s.fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(s.fd, buf, sizeof buf);
    if (n <= 0) {
      s.eof = true;
    } else {
      s.buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
}

std::optional<std::string> ChildProcess::out_line(std::chrono::milliseconds limit) { return next_line(out_, limit); }
std::optional<std::string> ChildProcess::err_line(std::chrono::milliseconds limit) { return next_line(err_, limit); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal 11 gives 139, as in a shell.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace vorn::test
