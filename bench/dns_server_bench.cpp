// Queries per second the split-DNS listener answers over UDP on loopback:
// fake answers for tunnelled names, from a client keeping a window of
// queries in flight, with the server on its own two threads.
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <benchmark/benchmark.h>

#include "dns/dns_lookup.hpp"
#include "dns/dns_wire.hpp"
#include "dns/split_dns_server.hpp"

namespace {

using namespace vorn;

// Runs a split-DNS server on its own io_context and two threads, and drives it from the benchmark
// thread with a blocking UDP client. The route lookup sends every domain to the proxy action, so
// the resolver is never meant to need its direct upstream. Each timed round sends a whole window
// of queries and then collects the replies. The listener must be fully built before its threads
// start, and its threads must be joined before its members go away.
class TunnelEverything final : public dns::DomainRouteLookup {
 public:
  routing::RouteAction action_for_domain(std::string_view) const override { return routing::RouteAction::proxy("up"); }
};

class Listener {
 public:
  Listener() {
    dns::SplitDnsResolverParts parts;
    parts.routes = std::make_shared<TunnelEverything>();
    parts.pool = std::make_shared<dns::FakeIpPool>(65536, 30);
    // Never used: every name is tunnelled. Loopback port 9 so nothing leaves.
    parts.direct = std::make_shared<dns::UdpDnsLookup>(io_.get_executor(),
                                                       dns::ServerList{*base::parse_socket_address("127.0.0.1:9")});
    resolver_ = std::make_shared<dns::SplitDnsResolver>(dns::DnsConfig{}, std::move(parts));
    server_ = std::move(dns::SplitDnsServer::bind(io_.get_executor(), "127.0.0.1:0", resolver_, [](std::string_view) {
              })).value();
    server_->start([](std::string_view) {});
    // Started last: handlers on io_ run only inside run(), so none can see a half-built Listener.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The joins must come before the members are destroyed: the threads still use io_, and
  // destroying a joinable std::thread ends the process.
  ~Listener() {
    server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::ip::udp::endpoint endpoint() const {
    auto a = server_->udp_address();
    return {a.ip, a.port};
  }

 private:
  asio::io_context io_;
  // Keeps run() from returning while the server has nothing pending. Declared after io_ because
  // its initialiser takes the executor from it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::shared_ptr<dns::SplitDnsResolver> resolver_;
  std::shared_ptr<dns::SplitDnsServer> server_;
  std::vector<std::thread> threads_;
};

void BM_SplitDnsFakeAnswersOverUdp(benchmark::State& state) {
  const auto window = static_cast<std::size_t>(state.range(0));
  Listener listener;
  asio::io_context io;
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A connected UDP socket can send without naming an address and receives only datagrams from the
  // listener.
  client.connect(listener.endpoint());
  // A lost datagram must not hang the run: give up on a reply after 1 s.
  timeval limit{1, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<base::Bytes> queries;
  for (std::size_t i = 0; i < 1024; ++i)
    queries.push_back(
        *dns::encode_query("host" + std::to_string(i) + ".game.example", 1, static_cast<std::uint16_t>(i)));
  std::array<std::uint8_t, 512> reply;
  std::size_t next = 0;
  std::int64_t answered = 0, lost = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < window; ++i) client.send(asio::buffer(queries[next++ % queries.size()]));
    for (std::size_t i = 0; i < window; ++i) {
      asio::error_code ec;
      client.receive(asio::buffer(reply), 0, ec);
      if (ec) {
        // Writes off the rest of the window: with 32 sent and an error at i = 30, 30 count as
        // answered and 2 as lost.
        lost += static_cast<std::int64_t>(window - i);
        break;
      }
      ++answered;
    }
  }
  state.SetItemsProcessed(answered);
  state.counters["lost"] = static_cast<double>(lost);
}
// Wall time is used because the server works on other threads, whose CPU time the default
// measurement of this thread would leave out.
BENCHMARK(BM_SplitDnsFakeAnswersOverUdp)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace
