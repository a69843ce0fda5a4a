// The control endpoint of a running vorn-client, driven over its socket with
// raw frames and through vornctl.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "child_process.hpp"

namespace vorn::test {
namespace {

// Runs the built client as a child process with its control socket in a temporary directory, then
// checks the bytes on that socket and what vornctl prints. start_client reads the start-up lines
// and takes the proxy port from them; exchange_raw then retries its connect, since the socket may
// appear later than that line. Fixture tests get a new client and directory each, so switching one
// off or making it quit does not reach the next test. The start-up tests launch their own client,
// because they need an occupied path, an overlong path or a low descriptor limit in place before
// it starts.
const std::string kClient = VORN_BINARY_DIR "/vorn-client";
const std::string kCtl = VORN_BINARY_DIR "/vornctl";

// Port 0 lets the system pick a free port, which start_client learns from the output. The status
// tests repeat the order, ids and addresses of these upstreams, so change them together. The
// second one names no mode and is expected to show up as standard.
const std::string kConfig =
    "mixed_listen = \"127.0.0.1:0\"\ndefault_upstream = \"edge\"\n"
    "[[upstreams]]\nid = \"edge\"\nserver = \"127.0.0.1:9\"\nsni = \"s\"\nuuid = \"6f1c2a9e\"\n"
    "mode = \"reality\"\nmasquerade_domain = \"m\"\nreality_public_key = \"" +
    std::string(64, 'a') + "\"\n[[upstreams]]\nid = \"b\"\nserver = \"127.0.0.2:443\"\nsni = \"s\"\nuuid = \"x\"\n";

// Starts a client whose control endpoint is `socket_path` and reads its
// start-up lines; the proxy port it listens on, 0 when start-up stalled.
std::unique_ptr<ChildProcess> start_client(const TempDir& dir, const std::string& socket_path, unsigned short& port,
                                           std::vector<std::string> prefix = {}) {
  // The prefix goes ahead of the client's own path, so a wrapper can launch it:
  // {"/usr/bin/prlimit", "--nofile=64"} gives `prlimit --nofile=64 vorn-client --config ...`.
  prefix.insert(prefix.end(), {kClient, "--config", dir.write("c.toml", kConfig)});
  auto client =
      std::make_unique<ChildProcess>(prefix, "", std::vector<std::string>{"VORN_CONTROL_SOCKET=" + socket_path});
  port = 0;
  // The loop goes on after a match, so up to four lines are taken from standard output before the
  // caller gets the client.
  for (int i = 0; i < 4; ++i) {
    auto line = client->out_line();
    if (!line) break;
    const std::string listening = "listening on 127.0.0.1:";
    if (auto at = line->find(listening); at != std::string::npos)
      port = static_cast<unsigned short>(std::stoi(line->substr(at + listening.size())));
  }
  return client;
}

// The next standard-error line of `client` that starts with `prefix`.
std::optional<std::string> err_line_starting(ChildProcess& client, const std::string& prefix) {
  // Lines that do not match are consumed and gone, so ask for messages in the order they are
  // written. Two calls with the same prefix return two separate lines, which is how a retry is
  // detected.
  while (auto line = client.err_line())
    if (line->starts_with(prefix)) return line;
  return std::nullopt;
}

// Sends raw bytes to the endpoint at `path` and returns everything the
// client writes back before closing.
std::string exchange_raw(const std::string& path, const std::string& bytes) {
  asio::io_context io;
  asio::local::stream_protocol::socket s(io);
  asio::error_code ec;
  // At most 200 tries 25 ms apart, about five seconds of waiting.
  for (int attempt = 0; attempt < 200; ++attempt) {  // the endpoint starts on its own task
    s.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) break;
    // Connect opens a closed socket again, so each try starts on a fresh descriptor instead of one
    // whose connect has failed.
    s.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(ec) << ec.message();
  asio::write(s, asio::buffer(bytes), ec);
  s.shutdown(asio::socket_base::shutdown_send, ec);  // a short request ends here
  std::string reply;
  std::array<char, 4096> buf;
  for (;;) {
    // Bytes are appended before the error is looked at, and any error ends the loop, so a reset
    // also returns what had arrived. Once connected, an empty result means that no reply byte was
    // received.
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    reply.append(buf.data(), n);
    if (ec) break;
  }
  return reply;
}

// One message on the wire: the body's length as four bytes, lowest first, then the JSON.
// {"kind":"ping"} is 15 bytes long, so its header is 0F 00 00 00.
std::string frame(const std::string& json) {
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out + json;
}

class ControlEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    socket_path_ = dir_.path() + "/ctl.sock";
    client_ = start_client(dir_, socket_path_, proxy_port_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so fixture tests can rely on a
    // nonzero port.
    ASSERT_NE(proxy_port_, 0) << "start-up did not finish";
  }

  // The test:: qualifier is needed: this member hides the free function of the same name, and an
  // unqualified call would not find it.
  std::string exchange_raw(const std::string& bytes) { return test::exchange_raw(socket_path_, bytes); }

  // Returns the exit status and the first output line, empty if there was none. With --json the
  // tests compare that one line as the whole reply.
  std::pair<std::optional<int>, std::string> vornctl(std::vector<std::string> words) {
    std::vector<std::string> argv = {kCtl, "--endpoint", socket_path_, "--json"};
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess ctl(argv);
    auto line = ctl.out_line();
    return {ctl.wait_exit(), line.value_or("")};
  }

  // Members are destroyed in reverse order, so client_ goes before dir_, the directory that holds
  // its configuration and socket.
  TempDir dir_;
  std::string socket_path_;
  std::unique_ptr<ChildProcess> client_;
  unsigned short proxy_port_ = 0;
  asio::error_code ec_;
};

TEST_F(ControlEndpoint, PingFrameIsAnsweredByteExact) {
  // The explicit length 4 keeps the zero bytes; built from the bare literal, the string would end
  // after 0x0F.
  EXPECT_EQ(exchange_raw(std::string("\x0F\x00\x00\x00", 4) + R"j({"kind":"ping"})j"),
            std::string("\x0F\x00\x00\x00", 4) + R"j({"kind":"pong"})j");
  struct stat st {};
  ASSERT_EQ(stat(socket_path_.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The idle socket has to stay open until the ping is answered. Closing it earlier would end the
// unfinished request, and a server that handles one connection at a time would pass as well.
TEST_F(ControlEndpoint, ServesAClientWhileAnotherHoldsItsConnection) {
  asio::io_context io;
  asio::local::stream_protocol::socket idle(io);
  for (int attempt = 0; attempt < 200; ++attempt) {
    idle.connect(asio::local::stream_protocol::endpoint(socket_path_), ec_);
    if (!ec_) break;
    idle.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(ec_) << ec_.message();
  asio::write(idle, asio::buffer(std::string("\x0F\x00", 2)));  // half a header, then silence
  EXPECT_EQ(exchange_raw(frame(R"j({"kind":"ping"})j")), frame(R"j({"kind":"pong"})j"));
}

TEST_F(ControlEndpoint, VornctlShowsAReadableStatusAndExplainsAMissingClient) {
  ChildProcess ctl({kCtl, "--endpoint", socket_path_, "status"});
  std::vector<std::string> lines;
  while (auto line = ctl.out_line()) lines.push_back(*line);
  EXPECT_EQ(ctl.wait_exit(), 0);
  // Guards the fixed indexes below, which go up to lines[6], the row of the first upstream.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "active:          yes");
  EXPECT_EQ(lines[2], "default action:  proxy(edge)");
  // rfind with position 0 matches at the start or not at all, so this is a prefix test.
  EXPECT_EQ(lines[6].rfind("edge            127.0.0.1:9", 0), 0u) << lines[6];
  EXPECT_NE(lines[6].find("reality"), std::string::npos);

  ChildProcess nobody({kCtl, "--endpoint", dir_.path() + "/nobody.sock", "ping"});
  auto err = nobody.err_line();
  EXPECT_EQ(nobody.wait_exit(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->rfind("vornctl: cannot reach the client at " + dir_.path() + "/nobody.sock (is vorn-client running?)", 0),
      0u)
      << *err;
}

TEST_F(ControlEndpoint, BadRequestsGetNoReply) {
  EXPECT_EQ(exchange_raw(frame(R"j({"kind":"set_active","active":"yes"})j")), "");
  // Read lowest byte first, 01 00 10 00 is 1 + 16 * 65536 = 1048577, one more than 1 MiB.
  EXPECT_EQ(exchange_raw(std::string("\x01\x00\x10\x00", 4)), "") << "1048577 bytes announced";
  // The header says 16 bytes but 15 follow, and the end of sending tells the client that no more
  // will come.
  EXPECT_EQ(exchange_raw(std::string("\x10\x00\x00\x00", 4) + R"j({"kind":"ping"})j"), "") << "truncated body";
  // Nothing but JSON white space may follow or precede the value: these
  // would quit the client if anything of them were obeyed.
  EXPECT_EQ(exchange_raw(frame(std::string(R"j({"kind":"quit"})j") + std::string("\0\xff garbage", 10))), "");
  EXPECT_EQ(exchange_raw(frame("\xEF\xBB\xBF"
                               R"j({"kind":"quit"})j")),
            "");
  EXPECT_EQ(exchange_raw(frame(R"j({"kind":"ping"})j")), frame(R"j({"kind":"pong"})j")) << "the server lives on";
}

TEST_F(ControlEndpoint, StatusShowsUpstreamsAndActiveSwitch) {
  auto [status, line] = vornctl({"status"});
  EXPECT_EQ(status, 0);
  // An upstream's added keys before its first ping, no flow having used it.
  const std::string unmeasured =
      R"j("heartbeat_rtt_ms":null,"jitter_ms":null,"loss_pct":0.0,"rtt_history":[],"state":"healthy",)j"
      R"j("bytes_sent":0,"bytes_received":0)j";
  EXPECT_EQ(line.rfind(R"j({"kind":"status","active":true,"mode":"proxy","default_action":"proxy(edge)",)j"
                       R"j("upstreams":[{"id":"edge","server":"127.0.0.1:9","warm_connections":0,"last_error":null,)j"
                       R"j("tls_mode":"reality",)j" +
                           unmeasured +
                           R"j(},{"id":"b","server":"127.0.0.2:443","warm_connections":0,)j"
                           R"j("last_error":null,"tls_mode":"standard",)j" +
                           unmeasured +
                           R"j(}],"active_upstream_id":"1d1202f56c435f99",)j"
                           R"j("transport_counters":{"reality_handshakes_ok":0,)j",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find(R"j("data_bytes_received":0},"playlift_warning":null,"flows":[]})j"), std::string::npos) << line;

  EXPECT_EQ(vornctl({"off"}), std::pair(std::optional<int>(0), std::string(R"j({"kind":"ok"})j")));
  EXPECT_NE(vornctl({"status"}).second.find(R"j("active":false)j"), std::string::npos);
}

// Reads what the proxy port answers to `first_bytes` before it closes.
std::string proxy_answer(unsigned short port, const std::string& first_bytes) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  // This connect throws, so a port nobody listens on fails the test rather than passing as an
  // empty answer. Later errors go to ec, since the client may close before the bytes are written.
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::error_code ec;
  asio::write(s, asio::buffer(first_bytes), ec);
  s.shutdown(asio::socket_base::shutdown_send, ec);
  std::string reply;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply;
}

TEST_F(ControlEndpoint, ActiveSwitchClosesNewProxyConnectionsUnread) {
  ASSERT_NE(proxy_port_, 0);
  EXPECT_EQ(vornctl({"off"}).first, 0);
  EXPECT_EQ(proxy_answer(proxy_port_, std::string("\x05\x01\x00", 3)), "");
  EXPECT_EQ(proxy_answer(proxy_port_, "g"), "") << "an unknown first byte is closed too";
  EXPECT_EQ(vornctl({"on"}).first, 0);
  // The greeting 05 01 00 offers one method, no authentication, and 05 00 accepts it. The same
  // bytes got nothing while the client was off, so the switch alone makes the difference.
  EXPECT_EQ(proxy_answer(proxy_port_, std::string("\x05\x01\x00", 3)), std::string("\x05\x00", 2));
}

TEST_F(ControlEndpoint, ModeSwitchIsRefusedAndQuitEndsTheProcess) {
  auto [status, line] = vornctl({"mode", "tun"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(
      line,
      R"j({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})j");
  EXPECT_EQ(vornctl({"mode", "proxy"}).second, R"j({"kind":"ok"})j");
  // The ok has to reach vornctl before the client goes away; the client's own exit status is
  // checked separately afterwards.
  EXPECT_EQ(vornctl({"quit"}), std::pair(std::optional<int>(0), std::string(R"j({"kind":"ok"})j")));
  EXPECT_EQ(client_->wait_exit(), 0);
}

// A Unix socket listening at `path` with the given backlog; -1 on failure.
int listen_unix(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating zero must fit sun_path, which is 108 bytes on Linux; the caller
  // uses a short name in a temporary directory.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connected sockets to the endpoint at `path`, each having sent half a
// request header; fewer than `count` when the backlog fills.
std::vector<int> idle_connections(const std::string& path, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    (void)!::write(c, "\x0F\x00", 2);
    out.push_back(c);
  }
  return out;
}

// Whether the other end closed `fd` within `limit` (reading past any bytes).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
}

TEST_F(ControlEndpoint, AConnectionThatSendsNoWholeRequestIsClosedAfterItsLimit) {
  std::vector<int> idle;
  for (int attempt = 0; attempt < 200 && idle.empty(); ++attempt) {  // the endpoint starts on its own task
    idle = idle_connections(socket_path_, 1);
    if (idle.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_FALSE(closed_within(idle[0], std::chrono::milliseconds(1000))) << "a slow writer gets seconds, not none";
  EXPECT_TRUE(closed_within(idle[0], std::chrono::seconds(20))) << "an idle connection is held for good";
  ::close(idle[0]);
  EXPECT_EQ(exchange_raw(frame(R"j({"kind":"ping"})j")), frame(R"j({"kind":"pong"})j"));
}

TEST(ControlEndpointStartup, ManyIdleConnectionsDoNotStopTheProxyPortAccepting) {
  TempDir dir;
  const std::string path = dir.path("ctl.sock");
  unsigned short port = 0;
  auto client = start_client(dir, path, port, {"/usr/bin/prlimit", "--nofile=160"});
  ASSERT_NE(port, 0);
  ASSERT_EQ(exchange_raw(path, frame(R"j({"kind":"ping"})j")), frame(R"j({"kind":"pong"})j"));
  // More idle connections than the client has descriptors.
  auto idle = idle_connections(path, 400);
  EXPECT_GT(idle.size(), 160u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the client accept what it will

  // A SOCKS5 greeting on the proxy port is answered (no authentication).
  asio::io_context io;
  asio::ip::tcp::socket proxy(io);
  proxy.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::uint8_t greeting[] = {5, 1, 0};
  asio::write(proxy, asio::buffer(greeting));
  pollfd p{proxy.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the proxy port did not answer beside the idle control connections";
  std::uint8_t reply[2] = {};
  asio::error_code ec;
  asio::read(proxy, asio::buffer(reply), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(reply[0], 5);
  EXPECT_EQ(reply[1], 0);
  for (int c : idle) ::close(c);
}

TEST(ControlEndpointStartup, ASocketThatNeverAcceptsDoesNotHoldUpTheProxyPort) {
  TempDir dir;
  const std::string path = dir.path("ctl.sock");
  int squatter = listen_unix(path, 0);
  ASSERT_GE(squatter, 0);
  std::vector<int> queued;  // fill the backlog: a blocking connect now waits for good
  for (;;) {
    // Non-blocking, so that a full backlog shows as EAGAIN at once. The descriptors in `queued`
    // stay open until the checks are done, which keeps the backlog full while the client starts.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(c);
      break;
    }
    queued.push_back(c);
  }

  unsigned short port = 0;
  auto client = start_client(dir, path, port);
  EXPECT_NE(port, 0) << "no listening line";
  EXPECT_EQ(err_line_starting(*client, "control pipe: "),
            "control pipe: failed to create server instance: Address already in use (os error 98)");
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << "a live socket is not taken over";
  for (int c : queued) ::close(c);
  ::close(squatter);
}

TEST(ControlEndpointStartup, ASocketPathTooLongIsReportedAndTheClientRunsOn) {
  TempDir dir;
  // The file name alone is 120 + 5 = 125 characters, over the 108 bytes of sun_path on Linux
  // whatever the directory is.
  const std::string path = dir.path(std::string(120, 's') + ".sock");
  unsigned short port = 0;
  auto client = start_client(dir, path, port);
  EXPECT_NE(port, 0) << "no listening line";
  const std::string line =
      "control pipe: failed to create server instance: the socket path is longer than the system allows";
  EXPECT_EQ(err_line_starting(*client, "control pipe: "), line);
  EXPECT_EQ(err_line_starting(*client, "control pipe: "), line) << "retried";

  ChildProcess ctl({kCtl, "--endpoint", path, "ping"});
  EXPECT_EQ(ctl.err_line(),
            "vornctl: cannot use the endpoint at " + path + ": the socket path is longer than the system allows");
  EXPECT_EQ(ctl.wait_exit(), 1);
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// At the descriptor limit the pending connections stay in the backlog and
// accept fails each time it is tried.
TEST(ControlEndpointStartup, OutOfDescriptorsTheEndpointBacksOffAndKeepsItsSocket) {
  TempDir dir;
  const std::string path = dir.path("ctl.sock");
  unsigned short port = 0;
  auto client = start_client(dir, path, port, {"/usr/bin/prlimit", "--nofile=64"});
  ASSERT_NE(port, 0);
  ASSERT_EQ(exchange_raw(path, frame(R"j({"kind":"ping"})j")), frame(R"j({"kind":"pong"})j"));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The endpoint serves at most 16 connections at once and the client's own
  // descriptors grow with its workers: a few to spare, whatever the machine,
  // so that the endpoint's accept is the one that runs out.
  const rlim_t spare = 4;
  const rlimit tight{open_descriptors(client->pid()) + spare, open_descriptors(client->pid()) + spare};
  ASSERT_EQ(::prlimit(client->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  asio::io_context io;
  std::vector<asio::local::stream_protocol::socket> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(io);
    idle.back().connect(asio::local::stream_protocol::endpoint(path));
  }
  EXPECT_EQ(err_line_starting(*client, "control pipe: "),
            "control pipe: connect wait error: Too many open files (os error 24)");
  int lines = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < end;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto line = client->err_line(left);
    if (!line) break;
    if (line->starts_with("control pipe: ")) ++lines;
  }
  EXPECT_LE(lines, 20) << "about one line per 100 ms, not a spin";
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0) << "the socket stays where clients look for it";
  EXPECT_EQ(after.st_ino, before.st_ino);

  idle.clear();
  EXPECT_EQ(exchange_raw(path, frame(R"j({"kind":"ping"})j")), frame(R"j({"kind":"pong"})j"));
}

// Another user reaches the socket only through a mistake in its mode (or as
// root); the client still serves nobody but its own user.
TEST_F(ControlEndpoint, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user needs search permission on the directory and write permission on the socket to
  // connect at all. Without both changes the child would stop at connect and never meet the
  // client's own check.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_path_.c_str(), 0666), 0);
  const std::string request = frame(R"j({"kind":"set_active","active":false})j");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after giving up root the process may no longer change
    // it. The exit codes tell the parent what failed: 10 for the identity, 11 for the connect, 13
    // for an unexpected reply.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    ::signal(SIGPIPE, SIG_IGN);  // the client may close before the request is written
    (void)!::write(fd, request.data(), request.size());
    char reply[64];
    // _exit ends the forked copy without running the destructors and exit handlers it inherited
    // from the test process.
    _exit(::read(fd, reply, sizeof reply) <= 0 ? 0 : 13);  // closed without a word
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(err_line_starting(*client_, "control pipe: "),
            "control pipe: refused a client: the other end runs as another user");
  // The refused request asked for active to be false, so a status still showing true proves it was
  // not carried out.
  EXPECT_NE(vornctl({"status"}).second.find(R"j("active":true)j"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
