// A program that holds sockets for the socket-owner tests, under a file name
// with capitals and an extension. Each argument asks for one socket
// ("tcp4-any", "tcp6-loopback", "udp4-any", ...: TCP ones listen); it prints
// each socket's port on its own line, then waits to be killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view what(argv[i]);
    const bool tcp = what.starts_with("tcp");
    const bool v6 = what.substr(3, 1) == "6";
    const bool any = what.ends_with("-any");
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = any ? in6addr_any : in6addr_loopback;
      size = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
      size = sizeof *in4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return 1;
    if (tcp && ::listen(fd, 1) != 0) return 1;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 1;
    const unsigned port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    std::printf("%u\n", port);
  }
  std::fflush(stdout);
  for (;;) ::pause();
}
