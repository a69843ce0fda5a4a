#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <thread>

#include "base/os_error.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "loopback.hpp"
#include "client/relay/direct_connect.hpp"
#include "client/relay/relay_status.hpp"
#include "client/relay/direct_connect_body.hpp"
#include "memory_stream.hpp"
#include "wine.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;

// One thread runs each io_context here: it is the connection's strand.
using vorn::test::run_to_end;

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

TEST(ConnectDirect, Ipv6TargetIsRefusedWithoutNetworkActivity) {
  asio::io_context io;
  asio::thread_pool pool(1);
  tcp::socket app(io);
  auto status =
      run_to_end(io, connect_direct(pool.get_executor(),
                                    base::Destination::ipv6(asio::ip::make_address_v6("2001:db8::1")), 80, app, {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "IPv6 direct target is disabled in VORN IPv4-only mode");
}

TEST(ConnectDirect, TriesIpv4AddressesInOrderAndSkipsIpv6) {
  asio::io_context io;
  tcp::acceptor listening(io, loopback(0));
  tcp::acceptor closed(io, loopback(0));
  auto refused = closed.local_endpoint();
  closed.close();

  auto only_v6 = run_to_end(io, connect_first_ipv4({tcp::endpoint(asio::ip::make_address("::1"), 80)}));
  ASSERT_FALSE(only_v6);
  EXPECT_EQ(only_v6.error().text, "no IPv4 addresses resolved");

  auto first_refuses = run_to_end(io, connect_first_ipv4({refused, listening.local_endpoint()}));
  ASSERT_TRUE(first_refuses) << first_refuses.error().text;
  EXPECT_EQ(first_refuses->remote_endpoint(), listening.local_endpoint());
  tcp::no_delay nodelay;
  first_refuses->get_option(nodelay);
  EXPECT_TRUE(nodelay.value());

  auto all_refuse = run_to_end(io, connect_first_ipv4({refused}));
  ASSERT_FALSE(all_refuse);
  EXPECT_NE(all_refuse.error().text.find("Connection refused"), std::string::npos) << all_refuse.error().text;
}

// A blocking peer on its own thread and io_context: accepts one connection
// on an ephemeral loopback port and runs `serve` on it.
class Peer {
 public:
  template <typename Fn>
  explicit Peer(Fn serve) : acceptor_(io_, loopback(0)) {
    thread_ = std::thread([this, serve] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      serve(s);
    });
  }
  ~Peer() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A blocking application connecting to `port` on its own thread.
class Application {
 public:
  template <typename Fn>
  Application(unsigned short port, Fn talk) {
    thread_ = std::thread([port, talk] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(loopback(port));
      talk(s);
    });
  }
  ~Application() { thread_.join(); }

 private:
  std::thread thread_;
};

std::string read_to_end(tcp::socket& s) {
  std::string out;
  asio::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// application <-> [app | relay | dest] <-> destination, all on loopback.
TEST(ConnectDirect, HalfClosedRequestStillGetsWholeResponseAndBytesAreCounted) {
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  const std::string pending = "EARLY:";
  const std::string response(200000, 'r');
  std::string seen_by_destination, seen_by_application;
  bool relaying_without_nagle = false;
  asio::io_context io;
  asio::thread_pool pool(1);
  tcp::acceptor proxy_port(io, loopback(0));
  tcp::socket app(io);
  auto& counters = base::transport_counters();
  auto sent_before = counters.get(base::Counter::data_bytes_sent);
  auto received_before = counters.get(base::Counter::data_bytes_received);
  DirectStatus status = base::Unit{};
  {
    // The destination answers only after the request side has ended.
    Peer destination([&](tcp::socket& s) {
      seen_by_destination = read_to_end(s);
      // The relay runs now: small writes must reach the application at once.
      tcp::no_delay nodelay;
      app.get_option(nodelay);
      relaying_without_nagle = nodelay.value();
      asio::write(s, asio::buffer(response));
    });
    Application application(proxy_port.local_endpoint().port(), [&](tcp::socket& s) {
      asio::write(s, asio::buffer(request));
      s.shutdown(tcp::socket::shutdown_send);
      seen_by_application = read_to_end(s);
    });
    proxy_port.accept(app);
    auto target = base::Destination::ipv4(asio::ip::make_address_v4("127.0.0.1"));
    status = run_to_end(io, connect_direct(pool.get_executor(), target, destination.port(), app,
                                           base::Bytes(pending.begin(), pending.end())));
  }
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(seen_by_destination, pending + request);
  EXPECT_EQ(seen_by_application, response);
  EXPECT_TRUE(relaying_without_nagle);
  EXPECT_EQ(counters.get(base::Counter::data_bytes_sent) - sent_before, pending.size() + request.size());
  EXPECT_EQ(counters.get(base::Counter::data_bytes_received) - received_before, response.size());
  EXPECT_FALSE(app.is_open());
}

TEST(ConnectDirect, NamesResolveThroughTheSystemResolver) {
  asio::io_context io;
  asio::thread_pool pool(1);
  tcp::acceptor proxy_port(io, loopback(0));
  tcp::socket app(io);
  std::string reply;
  DirectStatus status = base::Unit{};
  {
    Peer destination([](tcp::socket& s) { asio::write(s, asio::buffer(std::string("hello"))); });
    Application application(proxy_port.local_endpoint().port(), [&](tcp::socket& s) {
      s.shutdown(tcp::socket::shutdown_send);
      reply = read_to_end(s);
    });
    proxy_port.accept(app);
    status = run_to_end(
        io, connect_direct(pool.get_executor(), base::Destination::domain("localhost"), destination.port(), app, {}));
  }
  EXPECT_TRUE(status) << status.error().text;
  EXPECT_EQ(reply, "hello");
}

// The relay needs no socket on either side: in-memory streams carry a
// request, its half-close, and the answer that comes after it.
asio::awaitable<std::string> read_all(vorn::test::MemoryStream& s) {
  std::string out;
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), base::use_tuple);
    out.append(buf.data(), n);
    if (ec) co_return ec == asio::error::eof ? out : out + "<" + ec.message() + ">";
  }
}

asio::awaitable<std::string> talk(vorn::test::MemoryStream& s, std::string say) {
  co_await asio::async_write(s, asio::buffer(say), base::use_tuple);
  asio::error_code ec;
  s.shutdown(asio::socket_base::shutdown_send, ec);
  co_return co_await read_all(s);
}

asio::awaitable<std::string> answer_after_end(vorn::test::MemoryStream& s, std::string answer) {
  std::string got = co_await read_all(s);
  co_await asio::async_write(s, asio::buffer(answer), base::use_tuple);
  asio::error_code ec;
  s.shutdown(asio::socket_base::shutdown_send, ec);
  co_return got;
}

TEST(RelayDirect, RelaysAnyAsyncStream) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto app_side = vorn::test::MemoryStream::pair(io.get_executor());
  auto dest_side = vorn::test::MemoryStream::pair(io.get_executor());
  auto& [application, app] = app_side;
  auto& [dest, destination] = dest_side;
  const std::string request = "request";
  const std::string response(20000, 'r');
  auto& counters = base::transport_counters();
  auto sent_before = counters.get(base::Counter::data_bytes_sent);
  auto received_before = counters.get(base::Counter::data_bytes_received);
  auto [status, heard, seen] = run_to_end(
      io, (relay_direct(app, dest) && talk(application, request) && answer_after_end(destination, response)));
  EXPECT_TRUE(status) << status.error().text;
  EXPECT_EQ(seen, request);
  EXPECT_EQ(heard, response);
  EXPECT_EQ(counters.get(base::Counter::data_bytes_sent) - sent_before, request.size());
  EXPECT_EQ(counters.get(base::Counter::data_bytes_received) - received_before, response.size());
}

// A client that resets its connection mid-relay ends the relay with the
// reset, which the connection's end report keeps quiet.
TEST(RelayDirect, ClientResetEndsQuietly) {
  if (vorn::test::running_under_wine()) GTEST_SKIP() << "Wine closes gracefully despite a zero linger: no reset to see";
  asio::io_context io;
  tcp::acceptor acceptor(io, loopback(0));
  tcp::socket client(io), app(io), dest(io), destination(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(app);
  dest.connect(acceptor.local_endpoint());
  acceptor.accept(destination);
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();

  auto reset = run_to_end(io, relay_direct(app, dest));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().text, base::os_error_text(asio::error::connection_reset));
  EXPECT_TRUE(end_report_is_quiet(reset.error()));
}

// A refused connect to the destination is reported.
TEST(RelayDirect, RefusalIsReported) {
  asio::io_context io;
  asio::thread_pool pool(1);
  tcp::acceptor acceptor(io, loopback(0));
  tcp::socket other_client(io), other_app(io);
  other_client.connect(acceptor.local_endpoint());
  acceptor.accept(other_app);
  const auto refused_port = acceptor.local_endpoint().port();
  acceptor.close();
  const auto target = base::Destination::ipv4(asio::ip::address_v4::loopback());
  auto refused = run_to_end(io, connect_direct(pool.get_executor(), target, refused_port, other_app, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, base::os_error_text(asio::error::connection_refused));
  EXPECT_FALSE(end_report_is_quiet(refused.error()));
}

}  // namespace
}  // namespace vorn::client
