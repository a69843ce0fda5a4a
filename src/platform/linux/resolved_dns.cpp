/*
 * Drives systemd-resolved through its command-line tool, after a way to probe whether the service
 * is up. Each change is one run of the tool through a shared helper, which puts the tool's name
 * first and passes on the caller's search path. Settings are made per link, so reverting the link
 * undoes them together.
 */
#include "platform/linux/resolved_dns.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/tool_run.hpp"

namespace vorn::platform {
namespace {

constexpr const char* kTool = "resolvectl";

base::Status<RouteError> resolvectl(const ResolvedAccess& access, std::vector<std::string> arguments,
                                    bool quiet = false) {
  arguments.insert(arguments.begin(), kTool);
  return run_tool({std::move(arguments), access.search_path, std::nullopt, quiet});
}

}  // namespace

bool resolved_running(const ResolvedAccess& access) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills the whole field is refused too, which leaves at least one zero byte from the
  // initialisation to end it.
  if (access.socket_path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, access.socket_path.data(), access.socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  ::close(fd);
  // Only an accepted connection counts; nothing is sent over it.
  return connected == 0;
}

base::Status<RouteError> set_link_dns(const ResolvedAccess& access, std::string_view link,
                                      std::span<const asio::ip::address> servers) {
  std::vector<std::string> arguments{"dns", std::string(link)};
  for (const auto& server : servers) arguments.push_back(server.to_string());
  return resolvectl(access, std::move(arguments));
}

base::Status<RouteError> route_all_lookups_to(const ResolvedAccess& access, std::string_view link) {
  // "~." is a routing-only domain for the DNS root, so it matches every name without becoming a
  // search suffix.
  if (auto set = resolvectl(access, {"domain", std::string(link), "~."}); !set) return set;
  if (auto set = resolvectl(access, {"default-route", std::string(link), "true"}); !set) {
    (void)resolvectl(access, {"domain", std::string(link), ""}, true);
    // The caller gets the error of the failed step, whatever became of the quiet undo.
    return set;
  }
  return base::Unit{};
}

void revert_link(const ResolvedAccess& access, std::string_view link) {
  (void)resolvectl(access, {"revert", std::string(link)}, true);
}

}  // namespace vorn::platform
