// peer_origin: a small HTTP/1.1 static file server on loopback for the peer
// comparison. One epoll thread, bodies by sendfile, keep-alive, GET and HEAD
// of plain file names in one folder. Not a proxy and not for real use.
// Usage: peer_origin <folder> [port]   (prints "listening on 127.0.0.1:<port>")
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kInlineBody = 16384;  // smaller bodies go out with the head in one send

struct Conn {
  int fd = -1;
  std::string in;   // request bytes not yet consumed
  std::string out;  // head (and small body) still to send
  std::size_t out_at = 0;
  int file = -1;  // large body still to send by sendfile
  off_t file_at = 0;
  off_t file_end = 0;
  bool keep_alive = true;
  bool writing = false;  // registered for EPOLLOUT instead of EPOLLIN

  ~Conn() {
    if (file >= 0) ::close(file);
    if (fd >= 0) ::close(fd);
  }
};

// A request names a file in the folder: one path segment of safe characters,
// so nothing outside the folder can be reached.
bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class Origin {
 public:
  Origin(int folder, int listener) : folder_(folder), listener_(listener), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  int run() {
    if (epoll_ < 0 || !watch(listener_, nullptr, EPOLLIN, EPOLL_CTL_ADD)) return perror_exit("epoll");
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 256, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return perror_exit("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          accept_all();
          continue;
        }
        Conn* c = static_cast<Conn*>(events[i].data.ptr);
        if (!(c->writing ? on_writable(*c) : on_readable(*c))) conns_.erase(c->fd);
      }
    }
  }

 private:
  static int perror_exit(const char* what) {
    std::perror(what);
    return 1;
  }

  bool watch(int fd, Conn* c, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    return ::epoll_ctl(epoll_, op, fd, &ev) == 0;
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors: the listener stays readable
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      if (!watch(fd, c.get(), EPOLLIN, EPOLL_CTL_ADD)) continue;
      conns_[fd] = std::move(c);
    }
  }

  // Reads what arrived and answers every complete request in it.
  bool on_readable(Conn& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.in.size() > kMaxHead + sizeof buf) break;
        continue;
      }
      if (n == 0) return false;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return false;
    }
    return serve_next(c);
  }

  // Starts the answer to the next complete request, if there is one.
  bool serve_next(Conn& c) {
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > kMaxHead) return respond_status(c, "431 Request Header Fields Too Large");
      return true;
    }
    const std::string head = c.in.substr(0, end);
    c.in.erase(0, end + 4);
    const auto line_end = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, line_end);
    const std::string headers = lower(line_end == std::string::npos ? "" : head.substr(line_end));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return respond_status(c, "400 Bad Request");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    c.keep_alive = version == "HTTP/1.1" ? headers.find("\r\nconnection: close") == std::string::npos
                                         : headers.find("\r\nconnection: keep-alive") != std::string::npos;
    if (method != "GET" && method != "HEAD") return respond_status(c, "405 Method Not Allowed");
    if (target.empty() || target[0] != '/' || !safe_name(target.substr(1))) return respond_status(c, "404 Not Found");

    const std::string name(target.substr(1));
    const int file = ::openat(folder_, name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (file >= 0) ::close(file);
      return respond_status(c, "404 Not Found");
    }
    c.out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
            "\r\nContent-Type: application/octet-stream\r\nConnection: " + (c.keep_alive ? "keep-alive" : "close") +
            "\r\n\r\n";
    c.out_at = 0;
    if (method == "HEAD" || st.st_size == 0) {
      ::close(file);
    } else if (static_cast<std::size_t>(st.st_size) <= kInlineBody) {
      const std::size_t at = c.out.size();
      c.out.resize(at + static_cast<std::size_t>(st.st_size));
      const ssize_t got = ::pread(file, c.out.data() + at, static_cast<std::size_t>(st.st_size), 0);
      ::close(file);
      if (got != st.st_size) return false;
    } else {
      c.file = file;
      c.file_at = 0;
      c.file_end = st.st_size;
    }
    return on_writable(c);
  }

  bool respond_status(Conn& c, std::string_view status) {
    c.keep_alive = false;
    c.in.clear();
    c.out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c.out_at = 0;
    return on_writable(c);
  }

  // Sends as much of the answer as the socket takes; waits for EPOLLOUT when
  // it is full, and goes back to reading once the answer is out.
  bool on_writable(Conn& c) {
    while (c.out_at < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return want_write(c, true);
        if (errno == EINTR) continue;
        return false;
      }
      c.out_at += static_cast<std::size_t>(n);
    }
    while (c.file >= 0 && c.file_at < c.file_end) {
      const ssize_t n = ::sendfile(c.fd, c.file, &c.file_at, static_cast<std::size_t>(c.file_end - c.file_at));
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return want_write(c, true);
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;  // the file shrank under us
    }
    if (c.file >= 0) {
      ::close(c.file);
      c.file = -1;
    }
    c.out.clear();
    c.out_at = 0;
    if (!c.keep_alive) {
      ::shutdown(c.fd, SHUT_WR);
      return false;
    }
    if (!want_write(c, false)) return false;
    return c.in.empty() ? true : serve_next(c);
  }

  bool want_write(Conn& c, bool writing) {
    if (c.writing == writing) return true;
    c.writing = writing;
    return watch(c.fd, &c, writing ? EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
  }

  int folder_;
  int listener_;
  int epoll_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: peer_origin <folder> [port]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(argc == 3 ? std::atoi(argv[2]) : 0));
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);
  return Origin(folder, listener).run();
}
