/*
 * Runs the split-DNS listener on loopback and queries it with dig, a plain TCP client and a forged
 * raw packet. The fixture wires a real resolver to a fake upstream server; bind_and_start then
 * binds the listener and starts two threads that run the one io_context shared by listener,
 * lookups and upstream. It has to come before dig(), which needs the bound port and blocks the
 * test thread while those two threads answer. The last test calls bind directly to check its error
 * messages.
 */
#include "dns/split_dns_server.hpp"

#include <cstdio>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "fake_dns_server.hpp"

namespace vorn::dns {
namespace {

using namespace testing;
using routing::RouteAction;

class NameRoutes final : public DomainRouteLookup {
 public:
  RouteAction action_for_domain(std::string_view domain) const override {
    if (domain == "blocked.example") return RouteAction::block();
    if (domain.ends_with("direct.example")) return RouteAction::direct();
    return RouteAction::proxy("up");
  }
};

// Blocks until the command ends and returns its standard output. The exit status is dropped, so a
// command that fails shows up as unexpected text.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A real resolver behind real listeners on loopback, asked by dig.
class SplitDnsServerTest : public ::testing::Test {
 protected:
  // Direct names are resolved for real by the upstream server on loopback,
  // which knows one name and stays silent for the rest.
  SplitDnsServerTest()
      : upstream(io,
                 [known = std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.44")}](
                     FakeDnsServer& s, base::Bytes q, udp::endpoint from) -> asio::awaitable<void> {
                   if (parse_question(q)->name == "www.direct.example") co_await s.send(answer(q, known), from);
                 }) {
    DnsConfig config;
    SplitDnsResolverParts parts;
    parts.routes = std::make_shared<NameRoutes>();
    parts.pool = std::make_shared<FakeIpPool>(16, 30);
    // The upstream's silence on unknown names ends in this 300 ms timeout, well inside the five
    // seconds dig waits, so dig still sees the server's failure reply.
    parts.direct = std::make_shared<UdpDnsLookup>(io.get_executor(), ServerList{upstream.address()},
                                                  std::chrono::milliseconds(300));
    resolver = std::make_shared<SplitDnsResolver>(config, std::move(parts));
  }
  // A test may end before the server exists, hence the null check. Stopping the context makes
  // io.run() return in both threads, and they must be joined before the members they use are
  // destroyed; destroying a joinable std::thread would also end the process.
  ~SplitDnsServerTest() override {
    if (server) server->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void bind_and_start(std::string listen) {
    auto bound =
        SplitDnsServer::bind(io.get_executor(), listen, resolver, [&](std::string_view l) { err.emplace_back(l); });
    ASSERT_TRUE(bound) << bound.error().message;
    // With port 0 the TCP listener takes the UDP port's number, which a
    // test running beside this one may hold: draw again rather than flake.
    for (int i = 0; i < 5 && listen.ends_with(":0") && !(*bound)->has_tcp(); ++i) {
      // Drops the failed attempt's message, so err holds lines from the final bind alone. The old
      // server is held until the new one is bound, so the retry draws another UDP port. A fixed
      // port gets no retry, as it would meet the same conflict.
      err.clear();
      bound =
          SplitDnsServer::bind(io.get_executor(), listen, resolver, [&](std::string_view l) { err.emplace_back(l); });
      ASSERT_TRUE(bound) << bound.error().message;
    }
    server = *bound;
    server->start([&](std::string_view l) { out.emplace_back(l); });
    // With two threads, handlers can run in parallel, so the listener and resolver are exercised
    // under concurrency.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  std::string dig(const std::string& args) {
    // A single try keeps a lost reply from being hidden by a retry, and 2>&1 puts dig's own errors
    // into the text that failed checks print.
    return run_command("dig @127.0.0.1 -p " + std::to_string(server->udp_address().port) + " +time=5 +tries=1 " + args +
                       " 2>&1");
  }

  // Declared before the sockets and the work guard that refer to it, so it is destroyed after
  // them.
  asio::io_context io;
  FakeDnsServer upstream;
  // Keeps io.run() from returning when nothing is pending. It is optional so that the destructor
  // can release it early.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<SplitDnsResolver> resolver;
  std::shared_ptr<SplitDnsServer> server;
  std::vector<std::string> out, err;
};

TEST_F(SplitDnsServerTest, AnswersDigOverUdpAndTcp) {
  bind_and_start("127.0.0.1:0");
  ASSERT_TRUE(server->has_tcp());
  EXPECT_EQ(out, std::vector<std::string>{"vorn-dns: split-DNS resolver listening on 127.0.0.1:" +
                                          std::to_string(server->udp_address().port)});
  std::string udp_answer = dig("Game.Tunnel.Example A +short");
  // rfind with position 0 can match just at the start, so a result of 0 means "begins with".
  EXPECT_EQ(udp_answer.rfind("198.18.0.", 0), 0u) << udp_answer;
  // Another spelling and another transport must still reach the same pool entry.
  EXPECT_EQ(dig("game.tunnel.example A +short +tcp"), udp_answer);
  // Without +short, dig prints the header that carries the status.
  EXPECT_NE(dig("blocked.example A +tcp").find("status: NXDOMAIN"), std::string::npos);
  EXPECT_NE(dig("blocked.example AAAA").find("status: NXDOMAIN"), std::string::npos);
  EXPECT_TRUE(err.empty());
}

TEST_F(SplitDnsServerTest, DirectNamesGetRealAnswersOrServerFailure) {
  bind_and_start("127.0.0.1:0");
  // Comparing the whole output, newline included, also proves that there is exactly one record.
  EXPECT_EQ(dig("www.direct.example A +short"), "192.0.2.44\n");
  EXPECT_EQ(dig("www.direct.example A +short +tcp"), "192.0.2.44\n");
  EXPECT_NE(dig("gone.direct.example A").find("status: SERVFAIL"), std::string::npos);
}

TEST_F(SplitDnsServerTest, TcpClosesOversizedAndEmptyMessages) {
  bind_and_start("127.0.0.1:0");
  for (std::uint16_t length : {std::uint16_t{9000}, std::uint16_t{0}}) {
    asio::io_context client;
    asio::ip::tcp::socket s(client);
    s.connect({server->udp_address().ip, server->udp_address().port});
    // The two-byte big-endian length that precedes a DNS message over TCP: 9000 becomes 0x23 0x28.
    // No body follows, so the server has to close on the length alone.
    std::uint8_t prefix[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    asio::write(s, asio::buffer(prefix));
    std::uint8_t byte;
    asio::error_code ec;
    std::size_t n = asio::read(s, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(n, 0u) << length;
    EXPECT_EQ(ec, asio::error::eof) << length;
  }
}

TEST_F(SplitDnsServerTest, TakenTcpPortLeavesUdpServing) {
  // TCP and UDP ports are separate spaces, so holding the TCP port leaves the same UDP number
  // free.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  bind_and_start(listen);
  EXPECT_FALSE(server->has_tcp());
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].rfind("vorn-dns: TCP listener disabled on " + listen + ": ", 0), 0u) << err[0];
  EXPECT_EQ(dig("game.tunnel.example A +short").rfind("198.18.0.", 0), 0u);
}

// User plus system time of the whole process, over all its threads; 1 s and 250000 µs give 1.25.
// The dig child processes are not counted.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One datagram whose source is the listener itself, as an attacker on the
// path or a local raw socket can forge it: were a response answered, the
// listener would answer itself forever.
TEST_F(SplitDnsServerTest, ForgedResponseFromItselfStartsNoLoop) {
  bind_and_start("127.0.0.1:0");
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (raw < 0) GTEST_SKIP() << "no raw sockets here";
  std::uint16_t port = server->udp_address().port;
  base::Bytes dns = answer(*encode_query("loop.tunnel.example", kTypeA, 7), {asio::ip::make_address("198.18.0.9")});
  // A UDP header built by hand, with the listener's port as both source and destination; port 5353
  // would be 0x14 0xE9. The length field includes the header's own 8 bytes.
  base::Bytes packet = {static_cast<std::uint8_t>(port >> 8),
                        static_cast<std::uint8_t>(port),
                        static_cast<std::uint8_t>(port >> 8),
                        static_cast<std::uint8_t>(port),
                        static_cast<std::uint8_t>((dns.size() + 8) >> 8),
                        static_cast<std::uint8_t>(dns.size() + 8),
                        0,
                        0};  // no UDP checksum
  packet.insert(packet.end(), dns.begin(), dns.end());
  // The port stays zero because the packet carries its own. The kernel adds the IP header, with
  // loopback as the source too.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double before = cpu_seconds();
  ASSERT_EQ(::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(packet.size()));
  ::close(raw);
  // Half a second gives a loop on one core about 0.5 s of CPU time, clearly above the 0.2 limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A loop burns a core or more; an idle listener next to nothing.
  EXPECT_LT(cpu_seconds() - before, 0.2);
  EXPECT_EQ(dig("game.tunnel.example A +short").rfind("198.18.0.", 0), 0u);
}

TEST(SplitDnsServerBind, StartErrors) {
  asio::io_context io;
  // A null resolver will do, since both binds below fail before any query could arrive.
  auto resolver = std::shared_ptr<const SplitDnsResolver>();
  auto bad = SplitDnsServer::bind(io.get_executor(), "localhost:53", resolver);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "dns.listen is not a valid socket address: invalid socket address syntax");

  // Unlike a taken TCP port, a taken UDP port makes bind fail.
  asio::ip::udp::socket taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto busy = SplitDnsServer::bind(io.get_executor(), listen, resolver);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message.rfind("cannot bind the split-DNS UDP socket on " + listen + ": ", 0), 0u)
      << busy.error().message;
}

}  // namespace
}  // namespace vorn::dns
