#include "tunnel_peers.hpp"

#include <array>
#include <fstream>
#include <iterator>

#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/clock.hpp"
#include "base/use_tuple.hpp"
#include "cloak/caps_exchange.hpp"
#include "cloak/mux_error.hpp"
#include "cloak/vflow_codec.hpp"
#include "crypto/uuid.hpp"
#include "crypto/x25519.hpp"

namespace vorn::test {
namespace {

using base::use_tuple;
const std::string kServer = VORN_BINARY_DIR "/vorn-server";

// One CA and server certificate for the whole test binary.
struct Certificates {
  TempDir dir;
  base::Bytes ca_der;
  Certificates() {
    // The shell sees the directory in single quotes, so spaces in it are harmless but a quote
    // would end the argument early.
    const std::string command =
        std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + dir.path() + "' localhost >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-cert failed");
    std::ifstream in(dir.path("ca.der"), std::ios::binary);
    ca_der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static const Certificates& get() {
    // Built on the first call and kept until the process exits, so the paths handed to servers
    // stay valid. If the constructor throws, the next call tries again.
    static const Certificates certificates;
    return certificates;
  }
};

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High nibble first: 0xaf gives index 10, 'a', then index 15, 'f'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket, std::shared_ptr<std::atomic<std::uint64_t>> count) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    // End of stream and read errors both land here. The shutdown below then sends a FIN after the
    // last echoed byte, so the peer can read to the end.
    if (ec) break;
    // Counted before the echo is written, so bytes whose echo fails are still included.
    count->fetch_add(n);
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_tuple);
    if (wec) co_return;
  }
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> answer_connection(asio::ip::tcp::socket socket) {
  std::array<std::uint8_t, 16384> buffer{};
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    // The answer waits for the peer to finish sending: 3 bytes and a FIN give "got 3 bytes".
    // Returning then destroys the socket, which closes the connection.
    if (ec) break;
    total += n;
  }
  const std::string answer = "got " + std::to_string(total) + " bytes";
  co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
}

// Holds the acceptor by reference, so its owner must outlive the loop. The counter is passed by
// value, giving each connection its own share of it.
asio::awaitable<void> echo_accept(asio::ip::tcp::acceptor& acceptor,
                                  std::shared_ptr<std::atomic<std::uint64_t>> count) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket), count), asio::detached);
  }
}

asio::awaitable<void> answer_accept(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer_connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> reset_accept(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::error_code ignored;
    // A zero linger time makes close() abort with a RST instead of a FIN, so it must be set before
    // the close.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
}

asio::awaitable<void> udp_echo_loop(asio::ip::udp::socket& socket) {
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, use_tuple);
    // Only cancellation or a closed socket ends the loop; after another receive error it goes on,
    // so one bad receive doesn't silence the echo for later tests.
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) continue;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, use_tuple);
  }
}

}  // namespace

ServerUnderTest::ServerUnderTest(ServerMode mode, const std::string& top, const std::string& faults,
                                 unsigned descriptors) {
  std::string config =
      "listen = \"127.0.0.1:0\"\nusers = [\"" + std::string(kUser) + "\", \"" + std::string(kOtherUser) + "\"]\n";
  params_.uuid = *crypto::parse_uuid(kUser);
  if (mode == ServerMode::Standard) {
    const auto& certs = Certificates::get();
    config += "certificate_file = \"" + certs.dir.path("server.pem") + "\"\nprivate_key_file = \"" +
              certs.dir.path("server.key") + "\"\n";
    params_.server_name = "localhost";
    params_.certificate_mode = cloak::CertificateMode::TrustedCertificate;
    params_.trusted_certificate = certs.ca_der;
  } else {
    const auto key = crypto::generate_x25519();
    config += "mode = \"reality\"\nreality_private_key = \"" + hex(key.private_key.span()) + "\"\n";
    params_.server_name = "www.example.com";
    params_.reality = true;
    params_.reality_public_key = key.public_key;
  }
  if (top.find("allow_") == std::string::npos)
    config += "allow_loopback_targets = true\nallow_private_targets = true\n";
  config += top + "\n[faults]\n" + faults + "\n";
  const std::string path = dir_.write("vorn-server.toml", config);
  std::vector<std::string> argv{kServer, "--config", path};
  if (descriptors != 0) {
    const std::string n = std::to_string(descriptors);
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"});
  }
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  auto started = process_->out_line();
  const std::string prefix = "vorn-server listening on 127.0.0.1:";
  if (!started || started->rfind(prefix, 0) != 0)
    throw std::runtime_error("vorn-server did not start: " + started.value_or(process_->err_line().value_or("")));
  port_ = static_cast<std::uint16_t>(std::stoi(started->substr(prefix.size())));
  params_.server = {asio::ip::address_v4::loopback(), port_};
}

std::string server_ca_pem() { return Certificates::get().dir.path("ca.pem"); }

// Lines that don't match are consumed and lost, so successive waits must follow the order in which
// the server writes.
std::optional<std::string> ServerUnderTest::wait_for_line(std::string_view text) {
  for (;;) {
    auto line = process_->err_line();
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
}

std::size_t ServerUnderTest::count_lines(std::string_view text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t n = 0;
  for (auto left = limit; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())) {
    auto line = process_->err_line(left);
    if (!line) break;
    if (line->find(text) != std::string::npos) ++n;
  }
  return n;
}

asio::awaitable<Dialed> dial(cloak::TransportParams params, bool exchange_caps, std::uint32_t wanted) {
  Dialed out;
  auto transport = co_await cloak::connect_transport(std::move(params), base::system_clock());
  if (!transport) {
    out.error = transport.error().message();
    co_return out;
  }
  out.mux.emplace(cloak::start_mux(std::move(*transport), 64));
  if (!exchange_caps) co_return out;
  auto caps = co_await cloak::exchange_caps(*out.mux, wanted);
  if (caps) out.caps = *caps;
  else out.error = caps.error().text;
  co_return out;
}

ClientSide::ClientSide()
    : work_(io_.get_executor()),
      echo_(io_, {asio::ip::address_v4::loopback(), 0}),
      answer_(io_, {asio::ip::address_v4::loopback(), 0}),
      resetter_(io_, {asio::ip::address_v4::loopback(), 0}),
      udp_echo_(io_, {asio::ip::address_v4::loopback(), 0}),
      echo_received_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  asio::co_spawn(io_, echo_accept(echo_, echo_received_), asio::detached);
  asio::co_spawn(io_, answer_accept(answer_), asio::detached);
  asio::co_spawn(io_, reset_accept(resetter_), asio::detached);
  asio::co_spawn(io_, udp_echo_loop(udp_echo_), asio::detached);
  // Started last, once every member exists and the loops are queued. Two threads share the context
  // without a strand, so handlers of different connections may run at the same time.
  for (auto& t : threads_) t = std::thread([this] { io_.run(); });
}

ClientSide::~ClientSide() {
  // The work guard would keep run() going forever, so joining without this stop would hang.
  io_.stop();
  for (auto& t : threads_) t.join();
}

base::Bytes connect_request(const base::Destination& target, std::uint16_t port, base::Bytes initial) {
  return *cloak::encode_request(
      cloak::VflowRequest::make(cloak::VflowCommand::Connect, target, port, std::move(initial)));
}

base::Destination loopback_v4() { return base::Destination::ipv4(asio::ip::address_v4::loopback()); }

// Made by the library's own formatter, so the expected text follows its wording around the inner
// message.
std::string reset_text() {
  return cloak::MuxError::io(cloak::IoError{cloak::IoErrorKind::ConnectionReset, "stream reset by peer"}).message();
}

}  // namespace vorn::test
