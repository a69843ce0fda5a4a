// vornctl against endpoints that misbehave: silent, closing, answering the
// wrong thing, or run by another user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <thread>

#include "child_process.hpp"
#include "control/control_frame.hpp"
#include "control/control_response.hpp"

namespace vorn::test {
namespace {

// VORN_BINARY_DIR must be a string literal macro, because it is joined to the name by literal
// concatenation. ChildProcess passes the result to execve, which does no PATH search.
const std::string kCtl = VORN_BINARY_DIR "/vornctl";

// The path and its terminating zero must fit sun_path, 108 bytes on Linux, so callers keep it to
// 107 characters at most.
sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Returns a descriptor the caller must close, or -1, for example when the path already exists.
// Once listen succeeds the kernel queues connections itself, so a client can connect before accept
// is called.
int listen_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = unix_address(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may deliver a 4-byte header as 1 byte and then 3, hence the loop. False means
// the stream ended or failed before n bytes had come.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A stand-in for the client: reads one request frame, then answers `reply`
// (raw bytes, empty for none) and closes. Without a reply script it never
// accepts at all, so a caller's connect succeeds and then nothing happens.
class ScriptedEndpoint {
 public:
  // The socket is listening before the thread starts and before the constructor returns, so
  // vornctl cannot connect too early. An empty reply still starts the thread, which reads the
  // request and closes; nullopt starts none.
  ScriptedEndpoint(const std::string& path, std::optional<std::string> reply) : fd_(listen_unix(path)) {
    if (reply) thread_ = std::thread([this, r = std::move(*reply)] { serve(r); });
  }
  ~ScriptedEndpoint() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept
    // The silent case has no thread, and joining one that is not joinable would throw. The
    // descriptor is closed after the join so that serve cannot use a number the system has handed
    // out again.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }

 private:
  void serve(const std::string& reply) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::array<char, 4> header{};
    if (read_exact(c, header.data(), 4)) {
      std::string body(
          control::frame_length({static_cast<std::uint8_t>(header[0]), static_cast<std::uint8_t>(header[1]),
                                 static_cast<std::uint8_t>(header[2]), static_cast<std::uint8_t>(header[3])}),
          '\0');
      // The whole request is read even when no reply follows: on Linux, closing a Unix socket with
      // unread data gives the peer a connection reset instead of an end of stream.
      if (read_exact(c, body.data(), body.size()) && !reply.empty()) (void)!::write(c, reply.data(), reply.size());
    }
    ::close(c);
  }

  int fd_;
  std::thread thread_;
};

std::string framed(const std::string& json) {
  base::Bytes out;
  control::append_frame(out, json);
  return {out.begin(), out.end()};
}

// An empty status means the program had not exited within wait_exit's limit.
struct Outcome {
  std::optional<int> status;
  std::vector<std::string> out, err;
};

// Draining both pipes before waiting keeps the program from blocking on a full one. Stdout is read
// first, so stderr output must fit its pipe's buffer until then.
Outcome run_vornctl(const std::string& path, std::vector<std::string> words) {
  std::vector<std::string> argv = {kCtl, "--endpoint", path};
  argv.insert(argv.end(), words.begin(), words.end());
  ChildProcess ctl(argv);
  Outcome o;
  while (auto line = ctl.out_line()) o.out.push_back(*line);
  while (auto line = ctl.err_line()) o.err.push_back(*line);
  o.status = ctl.wait_exit();
  return o;
}

TEST(Vornctl, GivesUpOnASilentEndpointWithinItsTimeLimit) {
  TempDir dir;
  const std::string path = dir.path("ctl.sock");
  ScriptedEndpoint silent(path, std::nullopt);
  ASSERT_TRUE(silent.listening());
  auto o = run_vornctl(path, {"status"});
  // The program's 5 s limit lies well inside the 20 s each out_line call waits, so reading stops
  // because the program ended, not because the test lost patience.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, std::vector<std::string>{"vornctl: no reply from " + path + " within 5 s"});
}

TEST(Vornctl, ShowsOnlyRepliesThatAnswerTheRequest) {
  struct Case {
    std::vector<std::string> command;
    std::string reply;  // raw bytes
    int status;
    std::vector<std::string> out, err;
  };
  const std::string ok = framed(R"j({"kind":"ok"})j");
  const std::string pong = framed(R"j({"kind":"pong"})j");
  auto wrong = [](const std::string& kind) {
    return "vornctl: the reply \"" + kind + "\" does not answer the request";
  };
  // The same ok reply passes for "on" and fails for "ping", so a well-formed reply is not enough.
  // An err reply is a real answer and goes to stdout, while a mismatch goes to stderr; both exit
  // with 1.
  const Case cases[] = {
      {{"status"}, ok, 1, {}, {wrong("ok")}},
      {{"ping"}, ok, 1, {}, {wrong("ok")}},
      {{"off"}, pong, 1, {}, {wrong("pong")}},
      {{"quit"}, pong, 1, {}, {wrong("pong")}},
      {{"mode", "proxy"}, pong, 1, {}, {wrong("pong")}},
      {{"ping"}, pong, 0, {"pong"}, {}},
      {{"on"}, ok, 0, {"ok"}, {}},
      {{"ping"}, framed(R"j({"kind":"err","message":"busy"})j"), 1, {"error: busy"}, {}},
      // Closed after the request: an end of stream, not a system error number.
      {{"ping"}, "", 1, {}, {"vornctl: no reply from {path}: the connection was closed"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.path("ctl.sock");
    // Each case needs its own endpoint, since serve handles one connection and ends.
    ScriptedEndpoint endpoint(path, c.reply);
    auto o = run_vornctl(path, c.command);
    std::vector<std::string> err = c.err;
    // The socket path is known only once the case's TempDir exists, so the table holds a marker, 6
    // characters long, that is replaced here.
    for (auto& line : err)
      if (auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, path);
    EXPECT_EQ(o.status, c.status) << c.command[0];
    EXPECT_EQ(o.out, c.out) << c.command[0];
    EXPECT_EQ(o.err, err) << c.command[0];
  }
}

TEST(Vornctl, StatusColumnsStaySeparatedForLongIdsAndServers) {
  control::StatusReport r;
  r.mode = "proxy";
  r.default_action = "proxy(an-upstream-id-of-24ch)";
  // The 1 is expected back under WARM, and the empty optional as "ok" under HEALTH.
  r.upstreams.push_back(
      {"an-upstream-id-of-24ch", "a-server-name-longer-than-the-column.example:443", 1, std::nullopt, "standard"});
  r.upstreams.push_back({"b", "b:1", 0, std::nullopt, "reality"});
  TempDir dir;
  const std::string path = dir.path("ctl.sock");
  ScriptedEndpoint endpoint(path, framed(control::serialize_response(control::ControlResponse::with_status(r))));
  auto o = run_vornctl(path, {"status"});
  EXPECT_EQ(o.status, 0);
  ASSERT_GE(o.out.size(), 8u);
  // The widths are the longest text plus a gap: the 22-character id gives 23, the 48-character
  // server 49. resize would cut longer text, so changing the sample rows means changing these
  // numbers.
  auto row = [](std::string id, std::string server, std::string tls, std::string warm, std::string health) {
    id.resize(23, ' ');
    server.resize(49, ' ');
    tls.resize(10, ' ');
    warm.resize(6, ' ');
    return id + server + tls + warm + health;
  };
  EXPECT_EQ(o.out[5], row("UPSTREAM", "SERVER", "TLS", "WARM", "HEALTH"));
  EXPECT_EQ(o.out[6],
            row("an-upstream-id-of-24ch", "a-server-name-longer-than-the-column.example:443", "standard", "1", "ok"));
  EXPECT_EQ(o.out[7], row("b", "b:1", "reality", "0", "ok"));
}

// Anyone can create a socket in a shared directory before the client does;
// vornctl must not hand such a process its requests or show its answers.
TEST(Vornctl, RefusesAnEndpointRunByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // TempDir leaves the directory open to its owner alone, and the other user must be able to
  // create the socket in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.path("ctl.sock");
  const std::string pong = framed(R"j({"kind":"pong"})j");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int fd = listen_unix(path);
    if (fd < 0) _exit(11);
    (void)!::write(ready[1], "r", 1);
    // The answer is a valid pong, so only the check on the other end's user can make the ping
    // fail.
    for (;;) {  // answers whatever comes
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) _exit(12);
      char buf[256];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, pong.data(), pong.size());
      ::close(c);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // The byte is sent after listen, so the socket exists from here on. If the child exits early,
  // read returns 0 instead of hanging, because the parent has closed its own write end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the squatter did not start";
  ::close(ready[0]);

  auto o = run_vornctl(path, {"ping"});
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.empty());
  EXPECT_EQ(o.err, std::vector<std::string>{"vornctl: cannot use the endpoint at " + path +
                                            ": the other end runs as another user"});
}

TEST(Vornctl, UsageErrorsExitWithStatusTwo) {
  // Nothing listens at this path, yet the usage error with status 2 is expected, not a connection
  // failure with status 1.
  auto o = run_vornctl("/nonexistent/ctl.sock", {"mode", "fast"});
  EXPECT_EQ(o.status, 2);
  ASSERT_EQ(o.err.size(), 1u);
  EXPECT_TRUE(o.err[0].starts_with("usage: vornctl ")) << o.err[0];
}

}  // namespace
}  // namespace vorn::test
