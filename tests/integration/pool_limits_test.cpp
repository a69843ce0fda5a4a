// The pool's limits seen from the proxy port, against the reference server:
// a burst of held CONNECTs dials no more connections than pool_max_size,
// and a CONNECT that finds the pool full is refused at the wait's limit
// with the pool-full line, instead of hanging.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <asio/write.hpp>

#include "tunnel_rig.hpp"

namespace vorn::test {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts connections and holds them, reading nothing, until destroyed.
class HoldingTarget {
 public:
  HoldingTarget() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(4096);
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] {
      while (!stopping_) {
        asio::error_code ec;
        tcp::socket s = acceptor_.accept(ec);
        if (ec) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        held_.push_back(std::move(s));
      }
    });
  }
  ~HoldingTarget() {
    stopping_ = true;
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;  // touched only by the thread
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Greeting and CONNECT to 127.0.0.1:port in one write.
void send_connect(tcp::socket& s, unsigned short port) {
  asio::write(s, asio::buffer(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff})));
}

// The SOCKS5 answers (method choice and reply, 12 bytes) of every socket,
// read side by side until each has all of its answer, or ended, or `limit`
// passed: "" for a socket whose answer never came.
std::vector<std::string> answers_within(std::vector<tcp::socket>& sockets, std::chrono::milliseconds limit) {
  std::vector<std::string> got(sockets.size());
  std::vector<bool> over(sockets.size(), false);
  for (auto& s : sockets) s.non_blocking(true);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t left = sockets.size();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    bool progress = false;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (over[i]) continue;
      std::array<char, 12> buf;
      asio::error_code ec;
      const std::size_t n = sockets[i].read_some(asio::buffer(buf.data(), 12 - got[i].size()), ec);
      got[i].append(buf.data(), n);
      if (got[i].size() == 12 || (ec && ec != asio::error::would_block)) {
        over[i] = true;
        --left;
        progress = true;
      }
    }
    if (!progress) std::this_thread::sleep_for(2ms);
  }
  return got;
}

std::uint64_t counter(const std::string& status, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = status.find(key);
  return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + key.size()));
}

const std::string kGranted = bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 0});

// 200 CONNECTs at once with room for 4 x 64 streams: every one is answered,
// and the pool dials no more than its 4 connections (the warm one included),
// where each open used to dial one of its own.
TEST(PoolLimits, ABurstOfHeldConnectsDialsNoMoreThanPoolMaxSize) {
  Rig rig("", "pool_max_size = 4\npool_max_streams_per_conn = 64\nzero_rtt_max = 0\n");
  ASSERT_NE(rig.proxy_port, 0);
  HoldingTarget target;
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 200; ++i) {
    sockets.emplace_back(io);
    sockets.back().connect({asio::ip::make_address("127.0.0.1"), rig.proxy_port});
  }
  for (auto& s : sockets) send_connect(s, target.port());
  const auto answers = answers_within(sockets, 20s);
  std::size_t granted = 0;
  for (const auto& a : answers) granted += a == kGranted ? 1 : 0;
  EXPECT_EQ(granted, 200u);
  const std::string status = rig.status_json();
  EXPECT_LE(counter(status, "reconnect_attempts"), 4u) << status;
}

// One connection of one stream, held: the next CONNECT waits for room, and
// when none frees within the wait's limit it is refused (REP 1) and the
// client says why.
TEST(PoolLimits, AConnectFindingThePoolFullIsRefusedAtTheLimit) {
  Rig rig("", "pool_max_size = 1\npool_max_streams_per_conn = 1\nzero_rtt_max = 0\n");
  ASSERT_NE(rig.proxy_port, 0);
  HoldingTarget target;
  asio::io_context io;
  std::vector<tcp::socket> first;
  first.emplace_back(io);
  first.back().connect({asio::ip::make_address("127.0.0.1"), rig.proxy_port});
  send_connect(first.back(), target.port());
  EXPECT_EQ(answers_within(first, 10s).front(), kGranted);

  std::vector<tcp::socket> second;
  second.emplace_back(io);
  second.back().connect({asio::ip::make_address("127.0.0.1"), rig.proxy_port});
  send_connect(second.back(), target.port());
  // The wait is 8 s; a hang is what this tells apart.
  const std::string answer = answers_within(second, 30s).front();
  EXPECT_EQ(answer.substr(0, 4), bytes({5, 0, 5, 1})) << testing::PrintToString(answer);
  const std::string line = rig.client_line("client conn ended: ");
  EXPECT_NE(line.find("open SOCKS TCP stream: acquire upstream: upstream `edge`: pool full: 1 connection(s) x 1 "
                      "stream(s) in use, none freed within 8 s"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace vorn::test
