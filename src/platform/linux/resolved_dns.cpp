#include "platform/linux/resolved_dns.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/os_error.hpp"

extern char** environ;

namespace vorn::platform {
namespace {

constexpr const char* kTool = "resolvectl";

RouteError io_error(int error) {
  return {RouteErrorKind::Io, "io: " + base::os_error_text(std::error_code(error, std::system_category()))};
}

// The tool's path in `search_path`. Empty entries are skipped: they would
// mean the working directory, which is no place to take a program run as
// root from.
std::optional<std::string> find_tool(std::string_view search_path) {
  while (!search_path.empty()) {
    const auto colon = search_path.find(':');
    const std::string_view directory = search_path.substr(0, colon);
    search_path = colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate = std::string(directory) + "/" + kTool;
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

}  // namespace

bool resolved_running(const ResolvedAccess& access) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (access.socket_path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, access.socket_path.data(), access.socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  ::close(fd);
  return connected == 0;
}

base::Status<RouteError> set_link_dns(const ResolvedAccess& access, std::string_view link,
                                      std::span<const asio::ip::address> servers) {
  std::vector<std::string> arguments{kTool, "dns", std::string(link)};
  for (const auto& server : servers) arguments.push_back(server.to_string());
  std::string command_line;
  for (const auto& argument : arguments) command_line += (command_line.empty() ? "" : " ") + argument;

  const char* path = std::getenv("PATH");
  const auto tool = find_tool(access.search_path ? *access.search_path : std::string(path ? path : ""));
  if (!tool) return base::fail(RouteError{RouteErrorKind::ToolMissing, std::string(kTool) + " not found in PATH"});

  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Its output is not read; its complaints go to our standard error.
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  if (int error = ::posix_spawn(&child, tool->c_str(), actions.get(), nullptr, argv.data(), environ); error != 0)
    return base::fail(io_error(error));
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
