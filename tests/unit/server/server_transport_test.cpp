// The whole serving path: the client's connect_transport against a running
// TunnelServer on loopback, in both modes. The server's connection lines
// tell whether it authenticated the client and read what followed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/use_future.hpp>

#include "cloak/cloak_record.hpp"
#include "cloak/transport.hpp"
#include "crypto/x25519.hpp"
#include "server/server.hpp"
#include "server_fixture.hpp"

namespace vorn::server {
namespace {

// Collects the server's lines for the test thread.
class LineLog {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The next line; empty if none comes within a generous bound.
  std::string next() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !lines_.empty(); });
    if (lines_.empty()) return {};
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// Dials, and on success sends one cloak record and closes: the server's
// lines then show the authentication and how the multiplexer took the record.
asio::awaitable<std::string> dial_and_send(cloak::TransportParams params, const base::Clock* clock) {
  auto transport = co_await cloak::connect_transport(std::move(params), *clock);
  if (!transport) co_return transport.error().message();
  static constexpr std::uint8_t kFrame[3] = {1, 2, 3};
  if (auto st = co_await cloak::write_cloak_record(transport->stream, kFrame); !st) co_return st.error().message();
  co_return "sent";
}

class ServerTransport : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->stop();
    if (runner_.joinable()) runner_.join();
  }

  void start(ServerConfig config) {
    config.listen = {asio::ip::address_v4::loopback(), 0};
    if (config.users.empty()) config.users = {fixture::user_uuid()};
    config.allow_loopback_targets = true;  // the targets are on loopback
    auto server =
        TunnelServer::create(io_, std::move(config), server_clock_, [this](std::string_view l) { log_.add(l); });
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->start();
    runner_ = std::thread([this] { io_.run(); });
  }

  ServerConfig standard() {
    ServerConfig c;
    c.certificate_file = fixture::TestCertificates::get().certificate;
    c.private_key_file = fixture::TestCertificates::get().key;
    return c;
  }

  cloak::TransportParams params() {
    cloak::TransportParams p;
    p.server = server_->local_endpoint();
    p.server_name = "localhost";
    p.uuid = fixture::user_uuid();
    return p;
  }

  std::string dial(cloak::TransportParams p) {
    return asio::co_spawn(io_, dial_and_send(std::move(p), &client_clock_), asio::use_future).get();
  }

  asio::io_context io_;
  base::ManualClock client_clock_;
  base::ManualClock server_clock_;
  LineLog log_;
  std::unique_ptr<TunnelServer> server_;
  std::thread runner_;
};

TEST_F(ServerTransport, StandardModeAuthenticatesAndReadsRecords) {
  start(standard());
  auto p = params();
  p.certificate_mode = cloak::CertificateMode::TrustedCertificate;
  p.trusted_certificate = fixture::TestCertificates::get().ca_der;
  EXPECT_EQ(dial(p), "sent");
  EXPECT_NE(log_.next().find(" authenticated as user #1"), std::string::npos);
  // Three bytes are no multiplexer frame: the connection ends on them.
  EXPECT_NE(log_.next().find(" closed after 0 streams, 0 bytes received, 0 bytes sent: short mux frame"),
            std::string::npos);
}

TEST_F(ServerTransport, RealityModeAuthenticatesAfterHelloRetry) {
  auto key = crypto::generate_x25519();
  ServerConfig c;
  c.mode = ServerMode::Reality;
  c.reality_private_key = key.private_key;
  c.hello_retry_request = true;
  start(std::move(c));
  auto p = params();
  p.reality = true;
  p.reality_public_key = key.public_key;
  EXPECT_EQ(dial(p), "sent");
  EXPECT_NE(log_.next().find(" authenticated as user #1"), std::string::npos);
  // Three bytes are no multiplexer frame: the connection ends on them.
  EXPECT_NE(log_.next().find(" closed after 0 streams, 0 bytes received, 0 bytes sent: short mux frame"),
            std::string::npos);
}

TEST_F(ServerTransport, UnknownUserIsRefused) {
  start(standard());
  auto p = params();
  p.uuid = *crypto::parse_uuid("00000000-0000-0000-0000-000000000001");
  dial(p);
  EXPECT_NE(log_.next().find(" closed: VeilShroud auth: unknown UUID"), std::string::npos);
}

TEST_F(ServerTransport, StaleTimestampIsRefused) {
  ServerConfig c = standard();
  c.auth_skew_secs = 30;
  start(std::move(c));
  server_clock_.advance(std::chrono::seconds(31));
  dial(params());
  EXPECT_NE(log_.next().find(" closed: VeilShroud auth: timestamp outside allowed skew: "), std::string::npos);
}

TEST_F(ServerTransport, SilentPeerIsClosedAtTheHandshakeDeadline) {
  ServerConfig c = standard();
  c.handshake_timeout_secs = 1;
  start(std::move(c));
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect(server_->local_endpoint());
  EXPECT_NE(log_.next().find(" closed: auth deadline exceeded"), std::string::npos);
  // The server really let go of the socket.
  std::array<std::uint8_t, 1> byte{};
  std::error_code ec;
  silent.read_some(asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ServerTransport, RealityServerAnswersNonsenseWithAnAlert) {
  auto key = crypto::generate_x25519();
  ServerConfig c;
  c.mode = ServerMode::Reality;
  c.reality_private_key = key.private_key;
  start(std::move(c));
  asio::io_context io;
  asio::ip::tcp::socket peer(io);
  peer.connect(server_->local_endpoint());
  // A handshake record whose message is not a ClientHello.
  const std::array<std::uint8_t, 9> junk = {22, 3, 1, 0, 4, 2, 0, 0, 0};
  asio::write(peer, asio::buffer(junk));
  EXPECT_NE(log_.next().find(" closed: handshake failed: ClientHello: expected type 1, got 2"), std::string::npos);
  std::array<std::uint8_t, 7> alert{};
  EXPECT_EQ(asio::read(peer, asio::buffer(alert)), alert.size());
  EXPECT_EQ(alert, (std::array<std::uint8_t, 7>{21, 3, 3, 0, 2, 2, 47}));
}

#ifdef __linux__
// The calling thread in a network namespace of its own with loopback up,
// back in its old one when this goes. Needs the right to make namespaces.
class OwnNetworkNamespace {
 public:
  OwnNetworkNamespace() : old_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (old_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP;
    entered_ = s >= 0 && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (s >= 0) ::close(s);
  }
  ~OwnNetworkNamespace() {
    if (old_ >= 0) {
      (void)::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }
  explicit operator bool() const { return entered_; }

 private:
  int old_;
  bool entered_ = false;
};

// Asked for any free port, the server binds native UDP to the number its TCP
// listener got; a number some other socket holds for UDP is picked again, not
// a failed start. Here the ephemeral range is two ports, and the one a TCP
// bind to port 0 takes first (the kernel's choice, the same every time) is
// held for UDP.
TEST_F(ServerTransport, AnyFreePortMeansOneFreeForUdpToo) {
  OwnNetworkNamespace ns;
  if (!ns) GTEST_SKIP() << "no network namespace of its own here";
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40001 40002\n";
  }
  const auto first_pick = asio::ip::tcp::acceptor(io_, {asio::ip::address_v4::loopback(), 0}).local_endpoint().port();
  ASSERT_TRUE(first_pick == 40001 || first_pick == 40002) << first_pick;
  asio::ip::udp::socket squatter(io_, {asio::ip::address_v4::loopback(), first_pick});
  for (int i = 0; i < 12; ++i) {
    ServerConfig config = standard();
    config.listen = {asio::ip::address_v4::loopback(), 0};
    config.users = {fixture::user_uuid()};
    auto server = TunnelServer::create(io_, std::move(config), server_clock_, [](std::string_view) {});
    ASSERT_TRUE(server) << "start " << i << ": " << server.error().message();
    EXPECT_EQ((*server)->local_endpoint().port(), first_pick == 40001 ? 40002 : 40001);
  }
}
#endif

}  // namespace
}  // namespace vorn::server
