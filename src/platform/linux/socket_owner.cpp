// Socket owners on Linux. The socket comes from a sock_diag dump of the
// family's TCP sockets, then its UDP sockets, filtered in the kernel to the
// local port; its inode leads to the process whose descriptor table holds
// "socket:[inode]". Rows without an inode (time-wait, sockets the program
// has already closed) belong to no process and are passed over.
#include "platform/socket_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/linux/netlink.hpp"
#include "platform/socket_row_match.hpp"

namespace vorn::platform {
namespace {

// Descriptor links read in one search for an inode, over all processes: a
// busy desktop holds tens of thousands; the bound keeps a pathological
// system from stalling the flow that asked.
constexpr int kMaxLinksRead = 1 << 18;

// Kernel-side filter: only sockets whose local port is `port`, any address.
netlink::Request dump_request(std::uint8_t family, std::uint8_t protocol, std::uint16_t port) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = protocol;
  request.idiag_states = ~0u;
  netlink::Request message(SOCK_DIAG_BY_FAMILY, 0, request);

  inet_diag_bc_op op{};
  inet_diag_hostcond condition{};
  op.code = INET_DIAG_BC_S_COND;
  op.yes = sizeof op + sizeof condition;  // to the end: accept
  op.no = op.yes + 4;                     // past the end: reject
  condition.family = AF_UNSPEC;
  condition.prefix_len = 0;
  condition.port = port;
  std::array<std::uint8_t, sizeof op + sizeof condition> filter{};
  std::memcpy(filter.data(), &op, sizeof op);
  std::memcpy(filter.data() + sizeof op, &condition, sizeof condition);
  message.attribute(INET_DIAG_REQ_BYTECODE, filter.data(), filter.size());
  return message;
}

asio::ip::address row_address(const inet_diag_msg& row) {
  if (row.idiag_family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), row.id.idiag_src, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), row.id.idiag_src, bytes.size());
  return asio::ip::address_v6(bytes);
}

// Offers the rows of one table; false when the table could not be read.
bool offer_table(netlink::Socket& socket, std::uint8_t family, std::uint8_t protocol, std::uint16_t port,
                 SocketRowMatch& match) {
  auto request = dump_request(family, protocol, port);
  auto done = socket.dump(request, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    auto row = netlink::fixed_header<inet_diag_msg>(message);
    if (!row || row->idiag_family != family || row->idiag_inode == 0) return;
    match.offer(row_address(*row), ntohs(row->id.idiag_sport), row->idiag_inode);
  });
  return done.ok();
}

std::optional<std::uint32_t> socket_inode(const asio::ip::address& local, std::uint16_t port) {
  auto socket = netlink::Socket::open(NETLINK_SOCK_DIAG);
  if (!socket) return std::nullopt;
  const std::uint8_t family = local.is_v4() ? AF_INET : AF_INET6;
  SocketRowMatch match(local, port);
  offer_table(*socket, family, IPPROTO_TCP, port, match);
  if (!match.exact()) offer_table(*socket, family, IPPROTO_UDP, port, match);
  return match.owner();
}

void copy_address(const asio::ip::address& address, std::uint32_t (&out)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// The socket the kernel would hand a packet from `remote` to `local`: one
// hash lookup in the kernel, where a dump walks every socket bucket of the
// system (about a millisecond each, per table, even when nothing matches).
std::optional<std::uint32_t> exchanging_inode(netlink::Socket& socket, std::uint8_t protocol,
                                              const asio::ip::address& local, std::uint16_t port,
                                              const asio::ip::address& remote, std::uint16_t remote_port) {
  inet_diag_req_v2 request{};
  request.sdiag_family = local.is_v4() ? AF_INET : AF_INET6;
  request.sdiag_protocol = protocol;
  request.idiag_states = ~0u;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // TCP names the socket by its own address as source; UDP, for historical
  // reasons, by the packet's: the other way round.
  const bool udp = protocol == IPPROTO_UDP;
  copy_address(udp ? remote : local, request.id.idiag_src);
  copy_address(udp ? local : remote, request.id.idiag_dst);
  request.id.idiag_sport = htons(udp ? remote_port : port);
  request.id.idiag_dport = htons(udp ? port : remote_port);
  netlink::Request message(SOCK_DIAG_BY_FAMILY, 0, request);
  std::optional<std::uint32_t> inode;
  (void)socket.query(message, [&](const nlmsghdr& answer) {
    if (answer.nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    auto row = netlink::fixed_header<inet_diag_msg>(answer);
    if (row && row->idiag_inode != 0) inode = row->idiag_inode;
  });
  return inode;
}

// A /proc entry's process id; nothing for the entries that are not processes.
std::optional<std::uint32_t> process_id(const char* name) {
  std::uint64_t pid = 0;
  if (*name == '\0') return std::nullopt;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(*name - '0');
    if (pid > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(pid);
}

class Directory {
 public:
  explicit Directory(DIR* dir) : dir_(dir) {}
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Whether process `pid`'s descriptor table holds `wanted` ("socket:[n]"),
// reading at most `budget` links.
bool holds(int proc_fd, std::uint32_t pid, std::string_view wanted, int& budget) {
  char path[32];
  std::snprintf(path, sizeof path, "%u/fd", pid);
  const int fd_dir = ::openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return false;
  Directory fds(::fdopendir(fd_dir));
  if (fds.get() == nullptr) {
    ::close(fd_dir);
    return false;
  }
  while (const dirent* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    if (--budget < 0) return false;
    char link[64];
    const ssize_t n = ::readlinkat(fd_dir, entry->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(wanted.size()) && std::memcmp(link, wanted.data(), wanted.size()) == 0) return true;
  }
  return false;
}

// The processes that owned the latest sockets found, newest first: a
// program opening connections one after another is found without reading
// every other process's descriptors.
class RecentOwners {
 public:
  std::vector<std::uint32_t> snapshot() const {
    std::lock_guard lock(mutex_);
    return pids_;
  }
  void remember(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
    pids_.insert(pids_.begin(), pid);
    if (pids_.size() > kKept) pids_.pop_back();
  }

 private:
  static constexpr std::size_t kKept = 8;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> pids_;
};

RecentOwners& recent_owners() {
  static RecentOwners owners;
  return owners;
}

// Scans /proc/<pid>/fd of every process this one may inspect, the recent
// owners first; the others are skipped, as are processes that end during
// the scan.
std::optional<std::uint32_t> pid_holding(std::uint32_t inode) {
  char wanted_text[32];
  const int wanted_size = std::snprintf(wanted_text, sizeof wanted_text, "socket:[%u]", inode);
  const std::string_view wanted(wanted_text, static_cast<std::size_t>(wanted_size));
  Directory proc(::opendir("/proc"));
  if (proc.get() == nullptr) return std::nullopt;
  const int proc_fd = ::dirfd(proc.get());
  int budget = kMaxLinksRead;
  const std::vector<std::uint32_t> recent = recent_owners().snapshot();
  for (std::uint32_t pid : recent) {
    if (holds(proc_fd, pid, wanted, budget)) {
      recent_owners().remember(pid);
      return pid;
    }
  }
  while (const dirent* process = ::readdir(proc.get())) {
    const auto pid = process_id(process->d_name);
    if (!pid || std::find(recent.begin(), recent.end(), *pid) != recent.end()) continue;
    if (holds(proc_fd, *pid, wanted, budget)) {
      recent_owners().remember(*pid);
      return pid;
    }
    if (budget < 0) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_link(const char* path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port) {
  auto inode = socket_inode(local, port);
  if (!inode) return std::nullopt;
  return pid_holding(*inode);
}

std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port,
                                              const asio::ip::address& remote, std::uint16_t remote_port) {
  if (local.is_v4() != remote.is_v4()) return socket_owner_pid(local, port);
  auto socket = netlink::Socket::open(NETLINK_SOCK_DIAG);
  if (!socket) return std::nullopt;
  auto inode = exchanging_inode(*socket, IPPROTO_TCP, local, port, remote, remote_port);
  if (!inode) inode = exchanging_inode(*socket, IPPROTO_UDP, local, port, remote, remote_port);
  if (!inode) return std::nullopt;
  return pid_holding(*inode);
}

// The basename of /proc/<pid>/exe; when that link cannot be read, the
// kernel's short command name (/proc/<pid>/comm, at most 15 bytes), which is
// the executable's name unless the program renamed itself.
std::optional<std::string> process_executable_name(std::uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  if (auto target = read_link(path)) {
    // The kernel marks an executable replaced or removed since it started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target->ends_with(kDeleted)) target->resize(target->size() - kDeleted.size());
    const auto slash = target->rfind('/');
    std::string name = slash == std::string::npos ? *target : target->substr(slash + 1);
    if (!name.empty()) return name;
  }
  std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string name(buffer, static_cast<std::size_t>(n));
  if (name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace vorn::platform
