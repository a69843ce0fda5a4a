// SOCKS5 UDP ASSOCIATE through the running client and the reference server:
// which local senders the relay serves, on every kind of listener a client
// may reach it through, and the relay socket's receive buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tunnel_rig.hpp"

namespace vorn::test {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Echoes every datagram to its sender until destroyed.
class UdpEcho {
 public:
  UdpEcho() : socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    socket_.non_blocking(true);
    thread_ = std::thread([this] {
      std::array<char, 65536> buf;
      udp::endpoint from;
      while (!stopping_) {
        asio::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        socket_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      }
    });
  }
  ~UdpEcho() {
    stopping_ = true;
    thread_.join();
  }
  unsigned short port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Greeting and UDP ASSOCIATE naming `named`:`named_port` as the client's
// source; the relay's address from the reply.
std::optional<udp::endpoint> associate(tcp::socket& control, const asio::ip::address_v4& named,
                                       unsigned short named_port) {
  const auto a = named.to_bytes();
  asio::write(control,
              asio::buffer(bytes({5, 1, 0, 5, 3, 0, 1, a[0], a[1], a[2], a[3], named_port >> 8, named_port & 0xff})));
  std::array<std::uint8_t, 12> reply{};  // method choice, then the request's reply
  asio::error_code ec;
  asio::read(control, asio::buffer(reply), ec);
  if (ec || reply[0] != 5 || reply[1] != 0 || reply[3] != 0 || reply[5] != 1) return std::nullopt;
  return udp::endpoint(asio::ip::address_v4({reply[6], reply[7], reply[8], reply[9]}),
                       static_cast<unsigned short>(reply[10] << 8 | reply[11]));
}

std::string to_echo(unsigned short echo_port, const std::string& payload) {
  return bytes({0, 0, 0, 1, 127, 0, 0, 1, echo_port >> 8, echo_port & 0xff}) + payload;
}

// Runs `command` inside the test's private network namespace only.
bool netns_command(const std::string& command) {
  const char* in_netns = std::getenv("VORN_IN_NETNS");
  return in_netns && std::string(in_netns) == "1" && std::system(command.c_str()) == 0;
}

// The client's datagrams are served whichever listener it came through:
// a dual-stack [::] one (its TCP address arrives IPv4-mapped), [::1] (its
// UDP comes from 127.0.0.1 all the same), or 0.0.0.0 reached through one of
// the machine's own non-loopback addresses. Once the client has sent, a
// second local sender, even on the client's own address, is dropped and
// does not take over the replies. A client that names its source in the
// request is served from that source alone, even when another comes first.
TEST(SocksUdp, ServesTheClientsSourceAlone) {
  const std::string kOwnAddress = "10.255.0.1";
  const struct {
    const char* name;
    const char* listen;
    const char* connect_to;
    bool names_source;
  } cases[] = {
      {"[::] listener, IPv4 client", "[::]:0", "127.0.0.1", false},
      {"[::1] listener", "[::1]:0", "::1", false},
      {"0.0.0.0 listener through an own address", "0.0.0.0:0", "10.255.0.1", false},
      {"source named in the request", "127.0.0.1:0", "127.0.0.1", true},
  };
  if (!netns_command("ip addr add " + kOwnAddress + "/32 dev lo")) GTEST_SKIP() << "needs the private namespace";
  UdpEcho echo;
  for (const auto& c : cases) {
    Rig rig("", "", c.listen);
    ASSERT_NE(rig.proxy_port, 0) << c.name;
    asio::io_context io;
    tcp::socket control(io);
    control.connect({asio::ip::make_address(c.connect_to), rig.proxy_port});
    udp::socket app(io, {asio::ip::make_address("127.0.0.1"), 0});
    udp::socket stranger(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto named = c.names_source ? asio::ip::make_address_v4("127.0.0.1") : asio::ip::address_v4::any();
    const auto relay = associate(control, named, c.names_source ? app.local_endpoint().port() : 0);
    ASSERT_TRUE(relay) << c.name << ": association refused";
    EXPECT_EQ(relay->address().to_string(), "127.0.0.1");

    if (c.names_source) stranger.send_to(asio::buffer(to_echo(echo.port(), "stranger first")), *relay);
    app.send_to(asio::buffer(to_echo(echo.port(), "one")), *relay);
    EXPECT_EQ(receive_within(app, 5s), to_echo(echo.port(), "one")) << c.name;
    stranger.send_to(asio::buffer(to_echo(echo.port(), "stranger")), *relay);
    app.send_to(asio::buffer(to_echo(echo.port(), "two")), *relay);
    // Datagrams of one association travel in order: had the stranger's been
    // carried, its echo would come first.
    EXPECT_EQ(receive_within(app, 5s), to_echo(echo.port(), "two")) << c.name;
    EXPECT_EQ(receive_within(stranger, 100ms), std::nullopt) << c.name;
  }
  netns_command("ip addr del " + kOwnAddress + "/32 dev lo");
}

// The relay socket's receive buffer, as the kernel reports it ("rb" of ss).
std::optional<long> receive_buffer_of(unsigned short port) {
  const std::string command = "ss -uanmH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  const auto at = out.find(",rb");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(out.substr(at + 3));
}

// A burst of game datagrams must not be dropped by our own setting: the
// relay socket's receive buffer is never smaller than the system's default.
TEST(SocksUdp, RelayBufferIsNoSmallerThanTheSystemDefault) {
  Rig rig;
  ASSERT_NE(rig.proxy_port, 0);
  asio::io_context io;
  // Measured the same way: Asio halves what the kernel reports on Linux.
  udp::socket plain(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto system_default = receive_buffer_of(plain.local_endpoint().port());
  ASSERT_TRUE(system_default);

  tcp::socket control(io);
  control.connect({asio::ip::make_address("127.0.0.1"), rig.proxy_port});
  const auto relay = associate(control, asio::ip::address_v4::any(), 0);
  ASSERT_TRUE(relay);
  const auto relay_buffer = receive_buffer_of(relay->port());
  ASSERT_TRUE(relay_buffer) << "ss shows the relay socket";
  EXPECT_GE(*relay_buffer, *system_default);
}

}  // namespace
}  // namespace vorn::test
