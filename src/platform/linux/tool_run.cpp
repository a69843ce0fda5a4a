#include "platform/linux/tool_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/os_error.hpp"

extern char** environ;

namespace vorn::platform {
namespace {

RouteError io_error(int error) {
  return {RouteErrorKind::Io, "io: " + base::os_error_text(std::error_code(error, std::system_category()))};
}

// The tool's path in `search_path`. Empty entries are skipped: they would
// mean the working directory, which is no place to take a program run as
// root from.
std::optional<std::string> find_tool(std::string_view search_path, const std::string& tool) {
  while (!search_path.empty()) {
    const auto colon = search_path.find(':');
    const std::string_view directory = search_path.substr(0, colon);
    search_path = colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate = std::string(directory) + "/" + tool;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// All of `text` into `fd`; a tool that exits without reading it all is
// judged by its exit status, not by the lost bytes. A socket rather than a
// pipe, so that a reader gone early is an error and never a signal.
void feed(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

base::Status<RouteError> run_tool(const ToolRun& run) {
  std::string command_line;
  for (const auto& argument : run.arguments) command_line += (command_line.empty() ? "" : " ") + argument;
  const std::string& name = run.arguments.at(0);

  const char* path = std::getenv("PATH");
  const auto tool = find_tool(run.search_path ? *run.search_path : std::string(path ? path : ""), name);
  if (!tool) return base::fail(RouteError{RouteErrorKind::ToolMissing, name + " not found in PATH"});

  std::vector<std::string> arguments = run.arguments;
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  Fd ours, theirs;
  if (run.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return base::fail(io_error(errno));
    ours.reset(pair[0]);
    theirs.reset(pair[1]);
  }
  // Its output is not read.
  SpawnActions actions;
  if (run.input) {
    ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (run.quiet) ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  if (int error = ::posix_spawn(&child, tool->c_str(), actions.get(), nullptr, argv.data(), environ); error != 0)
    return base::fail(io_error(error));
  if (run.input) {
    theirs.reset();
    feed(ours.get(), *run.input);
    ours.reset();  // the end of its input
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(io_error(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Unit{};
  const std::string how =
      WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status));
  return base::fail(RouteError{RouteErrorKind::CommandFailed, "command failed (" + how + "): " + command_line});
}

}  // namespace vorn::platform
