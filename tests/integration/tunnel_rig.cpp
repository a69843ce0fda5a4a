#include "tunnel_rig.hpp"

#include <array>
#include <fstream>
#include <iterator>

#include <asio/read_until.hpp>
#include <asio/write.hpp>

namespace vorn::test {
namespace {

using asio::ip::tcp;

// Zero means the marker is absent, which no listening port can be. Parsing stops at the first
// non-digit after the marker.
unsigned short port_after(const std::string& line, const std::string& marker) {
  const auto at = line.find(marker);
  return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(line.substr(at + marker.size())));
}

void serve_origin(tcp::socket& s) {
  std::string head;
  asio::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
  if (ec) return;
  // The first slash must be the one that starts the path: "GET /5000 HTTP/1.1" yields 5000, as
  // stoul stops at the space. A request without a slash gets an empty body.
  const auto slash = head.find('/');
  const std::size_t n = slash == std::string::npos ? 0 : std::stoul(head.substr(slash + 1));
  const std::string body = body_of(n);
  const std::string response =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n" + body;
  asio::write(s, asio::buffer(response), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  // Appending one by one keeps zero bytes, which a C string would cut at. Each value is narrowed
  // to its low 8 bits.
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string body_of(std::size_t n) {
  std::string out(n, '\0');
  // The i / 251 term shifts the pattern every 251 bytes, so it doesn't simply repeat every 26 and
  // misplaced blocks show up. Index 250 gives 'i'; index 251 gives (1757 + 1) % 26 = 16, 'q',
  // where the plain pattern would give 'p'.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

Origin::Origin() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  thread_ = std::thread([this] { accept_loop(); });
}

Origin::~Origin() {
  // Set before the poke: accept() blocks, and the connection below wakes it so that the loop sees
  // the flag and returns.
  stopping_ = true;
  asio::error_code ec;
  tcp::socket poke(io_);
  poke.connect(acceptor_.local_endpoint(), ec);
  thread_.join();
  // Safe to walk only after the accept thread has ended, since that thread adds to workers_. A
  // worker still waiting for a request head holds this up until its client closes.
  for (auto& t : workers_) t.join();
}

void Origin::accept_loop() {
  while (!stopping_) {
    tcp::socket s(io_);
    asio::error_code ec;
    acceptor_.accept(s, ec);
    if (ec || stopping_) return;
    // The lambda is mutable because serve_origin needs a non-const socket.
    workers_.emplace_back([sock = std::move(s)]() mutable { serve_origin(sock); });
  }
}

Rig::Rig(const std::string& server_extra, const std::string& client_extra, const std::string& listen) {
  const std::string make_cert =
      std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + dir.path("certs") + "' localhost >/dev/null";
  if (std::system(make_cert.c_str()) != 0) return;
  dir.write("server.toml", "listen = \"127.0.0.1:0\"\nusers = [\"" + kUuid +
                               "\"]\nmode = \"standard\"\ncertificate_file = \"certs/server.pem\"\n"
                               "private_key_file = \"certs/server.key\"\n"
                               // The origin and the echo peers are on loopback.
                               "allow_loopback_targets = true\nallow_private_targets = true\n" +
                               server_extra);
  server = std::make_unique<ChildProcess>(std::vector<std::string>{kServer, "--config", dir.path("server.toml")});
  auto started = server->out_line();
  const unsigned short server_port = started ? port_after(*started, "listening on 127.0.0.1:") : 0;
  if (server_port == 0) return;

  dir.write("client.toml", "mixed_listen = \"" + listen + "\"\npool_min_size = 1\n" + client_extra +
                               "[[upstreams]]\nid = \"edge\"\nserver = \"127.0.0.1:" + std::to_string(server_port) +
                               "\"\nsni = \"localhost\"\nuuid = \"" + kUuid + "\"\ntrusted_cert_der_path = \"" +
                               dir.path("certs/ca.der") + "\"\n");
  client = std::make_unique<ChildProcess>(std::vector<std::string>{kClient, "--config", dir.path("client.toml")}, "",
                                          std::vector<std::string>{"VORN_CONTROL_SOCKET=" + dir.path("ctl.sock")});
  while (auto line = client->out_line()) {
    if (auto p = port_after(*line, "split-DNS resolver listening on 127.0.0.1:")) {
      dns_port = p;
      continue;
    }
    // "... listening on 127.0.0.1:N", "[::]:N" and so on.
    if (line->rfind("vorn-client mixed inbound ", 0) == 0)
      proxy_port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
    if (line->rfind("vorn-client warm pool: ", 0) == 0) {
      warm_line = *line;
      break;
    }
  }
}

// Skipped lines are gone, so ask for messages in the order the client writes them.
std::string Rig::client_line(const std::string& prefix) {
  while (auto line = client->err_line()) {
    if (line->rfind(prefix, 0) == 0) return *line;
  }
  return "<none>";
}

std::string Rig::status_json() {
  ChildProcess ctl({VORN_BINARY_DIR "/vornctl", "--endpoint", dir.path("ctl.sock"), "--json", "status"});
  auto line = ctl.out_line();
  ctl.wait_exit();
  return line.value_or("<none>");
}

std::string read_until_end(tcp::socket& s, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The socket stays non-blocking after the return.
  s.non_blocking(true);
  std::string out;
  std::array<char, 16384> buf;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error is examined; on an error n is 0, so nothing is added.
    out.append(buf.data(), n);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // The suffix tells a clean end from an abort: "got 0" and a FIN read as "got 0<eof>", a RST as
    // "<reset>" after whatever arrived.
    if (ec == asio::error::eof) return out + "<eof>";
    if (ec == asio::error::connection_reset) return out + "<reset>";
    if (ec) return out + "<" + ec.message() + ">";
  }
  return out + "<timeout>";
}

std::optional<std::string> receive_within(asio::ip::udp::socket& s, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  s.non_blocking(true);
  std::array<char, 65536> buf;
  asio::ip::udp::endpoint from;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    // An empty datagram returns an empty string, distinct from nullopt. Errors, including "nothing
    // yet", are retried until the deadline.
    if (!ec) return std::string(buf.data(), n);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

std::string fetch(const TempDir& dir, std::vector<std::string> curl_args) {
  // Atomic because tests call fetch() from several threads at once, and each call needs its own
  // output file.
  static std::atomic<int> serial{0};
  const std::string out = dir.path("body" + std::to_string(serial++));
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-o", out};
  argv.insert(argv.end(), curl_args.begin(), curl_args.end());
  ChildProcess curl(argv);
  // Longer than curl's own 20 s limit, so a stalled transfer normally ends with curl's exit code;
  // -1 stands for no status at all.
  auto status = curl.wait_exit(std::chrono::seconds(30));
  if (status != 0) return "<curl exit " + std::to_string(status.value_or(-1)) + ">";
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vorn::test
